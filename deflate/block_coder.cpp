#include "deflate/block_coder.h"
