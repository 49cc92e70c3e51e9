#include "deflate/deflate_stream.h"
