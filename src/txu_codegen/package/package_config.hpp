// The settings of one package build: the SDK toolchain, the device runtime source, the directory
// of the kernel sources and the pipeline configuration.
#pragma once

#include <filesystem>

#include "txu_codegen/mid/pipeline_config.hpp"
#include "txu_elf/toolchain.hpp"

namespace txu_codegen::package {

struct PackageConfig {
  txu_elf::Toolchain toolchain;
  std::filesystem::path runtime_source;    // the device runtime source file
  std::filesystem::path kernel_directory;  // every kernel compilation's source file is joined onto it
  mid::PipelineConfig pipeline;
};

}  // namespace txu_codegen::package
