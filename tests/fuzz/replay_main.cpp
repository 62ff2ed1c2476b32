// Runs a fuzz target once over every file of the directories (or files) it
// is given, so that the normal build replays the seed corpus without the
// fuzzing engine. A crash or a failed check ends the run, and so does a
// path that is missing or a directory without inputs: a corpus that is not
// there must not pass as one replayed.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void replay(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path path(argv[i]);
        std::size_t found = 0;
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
                if (!entry.is_regular_file()) continue;
                replay(entry.path());
                ++found;
            }
        } else if (std::filesystem::is_regular_file(path)) {
            replay(path);
            ++found;
        }
        if (found == 0) {
            std::fprintf(stderr, "%s: no input to replay in %s\n", argv[0], argv[i]);
            return 1;
        }
        count += found;
    }
    if (count == 0) {
        std::fprintf(stderr, "%s: no input to replay\n", argv[0]);
        return 1;
    }
    std::printf("%s: %zu inputs replayed\n", argv[0], count);
    return 0;
}
