// Writes the SDK's bootloader image to the file named by its one argument (a build step).
#include <cstdio>

#include "bootloader.hpp"
#include "file_io.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quarn-mkbootloader OUTPUT\n");
    return 1;
  }
  auto const image = quarn_sdk::bootloader_image();
  if (!image) {
    std::fprintf(stderr, "quarn-mkbootloader: %s\n", image.error().c_str());
    return 1;
  }
  auto const written = quarn_sdk::write_file(argv[1], *image);
  if (!written) {
    std::fprintf(stderr, "quarn-mkbootloader: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
