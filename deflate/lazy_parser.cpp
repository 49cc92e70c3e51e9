#include "deflate/lazy_parser.h"
