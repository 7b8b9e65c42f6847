// What the signversion tool does: turn an operator's description template
// ([Version] Ver, [SERVER] SERVERURL, [FILE] entries) into the signed
// "version.txt" the updater accepts, with the SHA-256 of every listed file
// taken from the folder that the server publishes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "updater/descriptionsignature.h"

namespace vod {

class VersionSigner {
public:
  // Builds and signs the description. `files_dir` holds the files as the
  // server's SERVERURL folder does ([FILE] values are paths inside it).
  // Nothing, with the reason in *error, when the template breaks a rule the
  // updater would refuse, or a listed file cannot be read.
  static std::optional<std::string> Sign(std::string_view template_text,
                                         const std::string& files_dir,
                                         const DescriptionSignature::Key& secret,
                                         std::string* error);

  // Reads a secret key file (64 hex digits); nothing when it is not one.
  static std::optional<DescriptionSignature::Key> LoadSecret(const std::string& path,
                                                             std::string* error);
  // Creates a new secret key file (mode 0600, never over an existing file).
  // The key, or nothing with the reason in *error.
  static std::optional<DescriptionSignature::Key> CreateSecret(const std::string& path,
                                                               std::string* error);
};

} // namespace vod
