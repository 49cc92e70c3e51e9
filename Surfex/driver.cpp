#include "Surfex/driver.h"

#include "DDS/image_loader.h"
#include "platform/last_chance.h"
#include "platform/path_names.h"
#include "platform/system.h"
#include "png_writer/png_image.h"

namespace surfex {

std::string OutputBaseName;
TAlphaKind SourceAlphaKind = akPartial;

int RunSurfex(int argc, const char* const* argv) {
  IsConsole = true;
  IgnoreWriteSignals();
  return RunWithLastChanceHandler([&] {
    // The loader and the output name follow the file that is opened, not the
    // letters typed.
    const std::string input = NameAsOpened(FirstCommandLineArgument(argc, argv));
    if (input.empty() || !FileExists(input)) return 0;
    OutputBaseName = std::string(ExtractBaseName(input, kPathDelimiters));

    // Taken before loading so the save can tell when the output name leads
    // back to the input itself.
    const auto inputIdentity = GetFileIdentity(input);
    TPngImage png;
    // The image takes the bitmap's rows instead of a copy: nothing reads the
    // bitmap between the assignment and the save, and both go after it. The
    // PNG has no alpha, so the bitmap need not hold one.
    png.Assign(LoadImageFile(input, SourceAlphaKind, pf24bit));
    const std::string outputPath =
        GetCurrentDir() + std::string(kPathSeparator) + OutputBaseName + ".png";
    png.SaveToFile(outputPath, inputIdentity);
    return 0;
  });
}

}  // namespace surfex
