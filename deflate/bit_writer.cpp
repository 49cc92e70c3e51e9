#include "deflate/bit_writer.h"
