// signversion: the operators' tool that hashes the published files and signs
// the version description TarselUpdater reads.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/signversion/versionsigner.h"
#include "updater/fileio.h"
#include "updater/sha256.h"

namespace {

// The help text goes to standard error with exit status 2 when no argument is given or a command
// is not recognized. It goes to standard output with status 0 for -h or --help.
constexpr char kUsage[] =
    "Usage:\n"
    "  signversion keygen SECRET_FILE\n"
    "      create a new secret key (mode 0600) and print the PublicKey line for\n"
    "      the [UPDATEPATH] section of every installation's updated.ini\n"
    "  signversion pubkey SECRET_FILE\n"
    "      print the PublicKey line of an existing secret key\n"
    "  signversion sign SECRET_FILE FILES_DIR TEMPLATE [OUT]\n"
    "      write the signed description (to OUT, else standard output): TEMPLATE\n"
    "      holds [Version] Ver, [SERVER] SERVERURL and the [FILE] list; every\n"
    "      listed file is hashed from FILES_DIR, the folder the server publishes\n"
    "      at SERVERURL. Publish the result as version.txt.\n"
    "  signversion verify PUBLIC_KEY_HEX FILE\n"
    "      check the signature of a description\n"
    "\n"
    "Keep SECRET_FILE off the update server.\n";

// The size limit passed to ReadWholeFile both for the sign template and for a description to
// verify: 64 * 1024 = 65536 bytes.
constexpr size_t kMaxTemplate = 64 * 1024;

// Prints the reason with the tool's prefix and yields exit status 1, so every failing branch of
// main can end with return Fail(...).
int Fail(const std::string& what) {
  std::fprintf(stderr, "signversion: %s\n", what.c_str());
  return 1;
}

void PrintPublic(const vod::DescriptionSignature::Key& secret) {
  const auto pub = vod::DescriptionSignature::PublicKeyOf(secret);
  std::printf("PublicKey=%s\n", vod::ToHex(pub.data(), pub.size()).c_str());
}

} // namespace

int main(int argc, char** argv) {
  // The arguments without the program name. a[0] is the command, and the count checks below pick
  // the branch, so a known command with the wrong number of arguments falls through to the usage
  // text.
  const std::vector<std::string> a(argv + 1, argv + argc);
  std::string error;
  if (a.empty() || a[0] == "-h" || a[0] == "--help") {
    std::fputs(kUsage, a.empty() ? stderr : stdout);
    return a.empty() ? 2 : 0;
  }
  if ((a[0] == "keygen" || a[0] == "pubkey") && a.size() == 2) {
    // keygen writes a new key file and pubkey reads an existing one. Either way the public key is
    // printed in the same PublicKey= form.
    const auto key = a[0] == "keygen" ? vod::VersionSigner::CreateSecret(a[1], &error)
                                      : vod::VersionSigner::LoadSecret(a[1], &error);
    if (!key)
      return Fail(error);
    PrintPublic(*key);
    return 0;
  }
  if (a[0] == "sign" && (a.size() == 4 || a.size() == 5)) {
    const auto key = vod::VersionSigner::LoadSecret(a[1], &error);
    if (!key)
      return Fail(error);
    std::string text;
    if (!vod::ReadWholeFile(a[3], kMaxTemplate, &text, &error))
      return Fail(error);
    // a[2] is FILES_DIR, in which every [FILE] entry of the template is hashed; a[3] was the
    // template itself.
    const auto signed_text = vod::VersionSigner::Sign(text, a[2], *key, &error);
    if (!signed_text)
      return Fail(error);
    if (a.size() == 5) {
      // With OUT given, the description goes to that file with mode 0644, and a failure reports
      // errno's text. Without OUT it is printed to standard output.
      if (!vod::WriteFileAtomic(a[4], *signed_text, 0644))
        return Fail(a[4] + ": " + std::strerror(errno));
    } else {
      std::fputs(signed_text->c_str(), stdout);
    }
    return 0;
  }
  if (a[0] == "verify" && a.size() == 3) {
    // The public key comes in hex on the command line, so a key of the wrong length or with a
    // non-hex digit fails here, before the file is read.
    const auto pub = vod::DescriptionSignature::KeyFromHex(a[1]);
    if (!pub)
      return Fail("not a public key (64 hex digits): " + a[1]);
    std::string text;
    if (!vod::ReadWholeFile(a[2], kMaxTemplate, &text, &error))
      return Fail(error);
    // Verify needs the signature section to come last and to be the only one, then checks the
    // signature over everything before it.
    if (!vod::DescriptionSignature::Verify(text, *pub, &error))
      return Fail(error);
    std::puts("signature OK");
    return 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
