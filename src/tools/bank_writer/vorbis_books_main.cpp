// Writes the engine's Vorbis codebook library: every distinct codebook of the set-ups libvorbisenc makes for mono
// and stereo at 44.1 and 48 kHz and qualities 0, 0.4 and 0.8, as a C++ source. Usage: zyr_vorbis_books OUT.cpp
#include "tools/bank_writer/vorbis_writer.h"

#include <cstdio>
#include <fstream>

using namespace NZyrEngine;

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s OUT.cpp\n", argv[0]);
        return 2;
    }
    std::vector<VorbisWriter::PackedBook> library;
    for (u32 channels : {1u, 2u})
        for (u32 rate : {44100u, 48000u})
            for (f32 quality : {0.0f, 0.4f, 0.8f})
            {
                std::vector<VorbisWriter::PackedBook> books;
                std::string error;
                if (!VorbisWriter::CollectBooks(rate, channels, quality, &books, &error))
                {
                    std::fprintf(stderr, "%u Hz, %u channels, quality %.1f: %s\n", rate, channels, quality,
                                 error.c_str());
                    return 1;
                }
                for (VorbisWriter::PackedBook& book : books)
                {
                    bool known = false;
                    for (const VorbisWriter::PackedBook& have : library)
                        known = known || have == book;
                    if (!known)
                        library.push_back(std::move(book));
                }
            }
    if (library.size() > 598)
    {
        std::fprintf(stderr, "%zu codebooks: more than the library holds\n", library.size());
        return 1;
    }
    std::ofstream out(argv[1]);
    out << VorbisWriter::LibrarySource(library);
    std::printf("%zu codebooks\n", library.size());
    return out ? 0 : 1;
}
