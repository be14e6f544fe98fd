// Holds the precompiled header that every GoogleTest binary shares; the header is the whole point, so
// this file only gives the target something to compile with it.
namespace {
[[maybe_unused]] constexpr int kPchHost = 0;
}
