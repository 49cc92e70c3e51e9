#pragma once

namespace surfex {

// The most threads one piece of a run's work is split over (decoding bands,
// compressing segments), the caller's thread included. The compressor's
// caller splices and cuts every segment, about a fourteenth of the work of
// parsing one, so it keeps up with no more than about fourteen; memory grows
// by two segments (some 4 MiB) per thread; and many conversions may run
// side by side.
inline constexpr unsigned kMaxThreads = 8;

}  // namespace surfex
