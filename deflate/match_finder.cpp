#include "deflate/match_finder.h"
