#include "deflate/parallel_deflate.h"
