// The updater's rules: versions, INI reading, the download server URL, the
// file list, signatures, "www.txt", and the signversion tool that writes
// what the updater reads.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/media/subprocess.h"
#include "tests/support/tempdir.h"
#include "tools/signversion/versionsigner.h"
#include "updater/browserlauncher.h"
#include "updater/descriptionsignature.h"
#include "updater/inifile.h"
#include "updater/serverurl.h"
#include "updater/sha256.h"
#include "updater/updaterun.h"
#include "updater/updateversion.h"
#include "updater/versiondescription.h"

namespace vod {
namespace {

TEST(UpdateVersionTest, ParsesFromTheLeft) {
  const struct {
    const char* text;
    const char* parsed;
  } cases[] = {{"1.2.3.4", "1.2.3.4"},
               {"", "0.0.0.0"},
               {"7", "7.0.0.0"},
               {"1.2.x.4", "1.2.0.0"},
               {" 2.0.0.3957", "2.0.0.3957"},
               {"-1.2.3.4", "0.0.0.0"},
               {"1.2.3.4.5", "1.2.3.4"},
               {"99999999999.1", "0.0.0.0"}};
  for (const auto& c : cases)
    EXPECT_EQ(UpdateVersion::Parse(c.text).ToString(), c.parsed) << c.text;
}

// Whole-version comparison: a description that is older in its leading
// component is never due, however its later components compare.
TEST(UpdateVersionTest, NewerComparesAsAWhole) {
  const struct {
    const char* offered;
    const char* installed;
    bool due;
  } cases[] = {{"1.0.0.2", "1.0.0.1", true},
               {"1.0.0.1", "1.0.0.1", false},
               {"1.0.0.4000", "2.0.0.3957", false},
               {"1.1.5.0", "1.2.0.0", false},
               {"1.3.0.0", "1.2.9.9", true},
               {"0.0.0.1", "", true},
               {"", "", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateVersion::Parse(c.offered).IsNewerThan(UpdateVersion::Parse(c.installed)), c.due)
        << c.offered << " over " << c.installed;
  }
}

TEST(IniFileTest, ReadsAsProfileFunctionsDo) {
  // A key before any section belongs to no section, CR before LF and blanks around names and
  // values are trimmed, ';' starts a comment line, a line without '=' is skipped, surrounding
  // quotes are removed, and [file] and [FILE] form one section whose keys keep file order.
  const IniFile ini = IniFile::Parse("stray=1\n[Version]\r\n ver = 1.2 \n; note\nVer=9\n"
                                     "[file]\nb=\"x y\"\na=2\n[FILE]\nc=3\nnoequals\n");
  EXPECT_EQ(ini.Get("VERSION", "VER"), "1.2"); // names ignore case, first wins
  EXPECT_EQ(ini.Get("FILE", "b"), "x y");
  EXPECT_EQ(ini.KeyNames("File"), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_FALSE(ini.Get("Version", "stray").has_value());
  EXPECT_FALSE(ini.HasSection("nothing"));
}

// Many keys are all seen: no enumeration buffer to overflow.
TEST(IniFileTest, NoKeyIsDroppedAndOversizedFilesAreRefused) {
  std::string text = "[FILE]\n";
  // Each line is about 30 bytes, so the text is far over the 1000-byte limit used below.
  for (int i = 0; i < 500; ++i)
    text += "a_rather_long_key_name_" + std::to_string(i) + "=f" + std::to_string(i) + "\n";
  EXPECT_EQ(IniFile::Parse(text).KeyNames("FILE").size(), 500u);

  test::TempDir dir;
  const std::string path = dir.path() + "/big.ini";
  std::ofstream(path) << text;
  std::string error;
  EXPECT_FALSE(IniFile::Load(path, 1000, &error).has_value());
  EXPECT_NE(error.find("larger than"), std::string::npos);
  // A limit of exactly the file's size loads, so a file at the limit is accepted.
  EXPECT_TRUE(IniFile::Load(path, text.size()).has_value());
}

TEST(IniFileTest, SaveKeepsOtherSettingsAndTheMode) {
  test::TempDir dir;
  const std::string path = dir.path() + "/updated.ini";
  std::ofstream(path) << "[UPDATEPATH]\nURL=http://u/\nPublicKey=ab\n[Version]\nVer=1.0.0.1\n";
  chmod(path.c_str(), 0640);
  IniFile ini = *IniFile::Load(path, 4096);
  // Set finds the existing [Version] Ver through "version" and "ver" without regard to case; the
  // reload checks that the other section and the 0640 mode survive SaveAtomic.
  ini.Set("version", "ver", "1.0.0.2");
  ASSERT_TRUE(ini.SaveAtomic(path));
  const IniFile back = *IniFile::Load(path, 4096);
  EXPECT_EQ(back.Get("Version", "Ver"), "1.0.0.2");
  EXPECT_EQ(back.Get("UPDATEPATH", "PublicKey"), "ab");
  struct stat st {};
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(ServerUrlTest, Table) {
  const struct {
    const char* text;
    bool ok;
    const char* host;
    int port;
    const char* prefix;
  } cases[] = {
      {"http://up.example/upd/", true, "up.example", 80, "/upd"},
      {"http://up.example", true, "up.example", 80, ""},
      {"HTTP://10.0.0.1:8080/a/b", true, "10.0.0.1", 8080, "/a/b"},
      {"https://[::1]:8443/", true, "[::1]", 8443, ""},
      {"ftp://up.example/", false, "", 0, ""},
      {"http://user@up.example/", false, "", 0, ""},
      {"http://up.example:0/", false, "", 0, ""},
      {"http://up.example:65536/", false, "", 0, ""},
      {"http://up.example/a?b", false, "", 0, ""},
      {"http:///x", false, "", 0, ""},
      {"up.example/upd", false, "", 0, ""},
  };
  // Scheme matching ignores case, http defaults to port 80, a bracketed IPv6 host keeps its
  // brackets and a trailing '/' is dropped from the prefix; a user part, a query, a port of 0 or
  // above 65535, an empty host, or a scheme other than http and https is refused.
  for (const auto& c : cases) {
    const auto url = ServerUrl::Parse(c.text);
    ASSERT_EQ(url.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(url->host, c.host) << c.text;
      EXPECT_EQ(url->port, c.port) << c.text;
      EXPECT_EQ(url->path_prefix, c.prefix) << c.text;
    }
  }
  // The limit holds: one character more is refused, not cut.
  const std::string base = "http://h/";
  EXPECT_TRUE(ServerUrl::Parse(base + std::string(ServerUrl::kMaxLength - base.size(), 'a')));
  EXPECT_FALSE(ServerUrl::Parse(base + std::string(ServerUrl::kMaxLength - base.size() + 1, 'a')));
}

// 64 copies of one character, the length of a SHA-256 digest in hex.
std::string Hash(char c) {
  return std::string(64, c);
}

TEST(VersionDescriptionTest, PathsUnderTheServerFolderSavedFlat) {
  const IniFile ini =
      IniFile::Parse("[Version]\nVer=1.2.0.5\n[SERVER]\nSERVERURL=http://u:81/upd/\n"
                     "[FILE]\nhost=Tarsel\nplug=/plug/libnptarsel.so\n"
                     "folder=/plug/\nempty=\n"
                     "[SHA256]\nhost=" +
                     Hash('a') + "\nplug=" + Hash('B') + "\n");
  VersionDescription::Error kind;
  std::string error;
  // Four FILE keys yield two files, since a value ending in '/' and an empty value name no file;
  // remote paths join the prefix "/upd" and the value with one '/', the local name is the last
  // part, and hex digits are lowered, so Hash('B') reads as Hash('b').
  const auto d = VersionDescription::Parse(ini, &kind, &error);
  ASSERT_TRUE(d.has_value()) << error;
  EXPECT_EQ(d->version.ToString(), "1.2.0.5");
  ASSERT_EQ(d->files.size(), 2u);
  EXPECT_EQ(d->files[0].remote_path, "/upd/Tarsel");
  EXPECT_EQ(d->files[0].local_name, "Tarsel");
  EXPECT_EQ(d->files[1].remote_path, "/upd/plug/libnptarsel.so");
  EXPECT_EQ(d->files[1].local_name, "libnptarsel.so");
  EXPECT_EQ(d->files[1].sha256, Hash('b'));
  EXPECT_EQ(d->server.UrlOf(d->files[1].remote_path), "http://u:81/upd/plug/libnptarsel.so");
}

TEST(VersionDescriptionTest, RefusedEntries) {
  const std::string good_hashes = "a=" + Hash('1') + "\nb=" + Hash('2') + "\n";
  const struct {
    const char* file_lines;
    std::string hash_lines;
  } cases[] = {
      {"a=../x", good_hashes},
      {"a=sub/../../x", good_hashes},
      {"a=.bashrc", good_hashes},
      {"a=UPDATED.INI", good_hashes},
      {"a=version.ini", good_hashes},
      {"a=www.txt", good_hashes},
      {"a=browser.txt", good_hashes},
      {"a=install.journal", good_hashes},
      {"a=Tarsel.upg", good_hashes},
      {"a=Tarsel.upgold", good_hashes},
      {"a=back\\slash", good_hashes},
      {"a=x?y", good_hashes},
      {"a=Tarsel\nb=/other/tarsel", good_hashes}, // one local name twice
      {"a=Tarsel", "a=nothex"},
      {"a=Tarsel", "b=" + Hash('2')}, // no hash for a
  };
  // Every case is a file-list error: a path leaving the folder, a name starting with '.', reserved
  // names such as the settings file in any case, the .upg and .upgold suffixes, a backslash or
  // '?', one local name used twice, a hash that is not hex, or a key with no hash.
  for (const auto& c : cases) {
    const IniFile ini = IniFile::Parse(std::string("[SERVER]\nSERVERURL=http://u/\n[FILE]\n") +
                                       c.file_lines + "\n[SHA256]\n" + c.hash_lines + "\n");
    VersionDescription::Error kind;
    std::string error;
    EXPECT_FALSE(VersionDescription::Parse(ini, &kind, &error).has_value()) << c.file_lines;
    EXPECT_EQ(kind, VersionDescription::Error::kFileList) << c.file_lines;
    EXPECT_FALSE(error.empty());
  }
  // A value at the length limit is read; one more character is refused.
  const std::string at_limit =
      std::string(VersionDescription::kMaxPathLength - 9, 'd') + "/abcdefgh";
  // at_limit is kMaxPathLength - 9 letters plus the 9 characters of "/abcdefgh", exactly the
  // limit; prefixing one 'd' makes it one over.
  for (const std::string& value : {at_limit, "d" + at_limit}) {
    const IniFile ini = IniFile::Parse("[SERVER]\nSERVERURL=http://u/\n[FILE]\na=" + value +
                                       "\n[SHA256]\na=" + Hash('1') + "\n");
    VersionDescription::Error kind;
    std::string error;
    EXPECT_EQ(VersionDescription::Parse(ini, &kind, &error).has_value(), value == at_limit);
  }
  VersionDescription::Error kind;
  std::string error;
  // A SERVERURL that does not parse is reported as kServerUrl, not as a file-list error.
  EXPECT_FALSE(
      VersionDescription::Parse(IniFile::Parse("[SERVER]\nSERVERURL=nonsense\n"), &kind, &error));
  EXPECT_EQ(kind, VersionDescription::Error::kServerUrl);
}

class SignatureTest : public ::testing::Test {
protected:
  // Each test gets a fresh key pair from a newly made secret key; body_ is the text that gets
  // signed.
  DescriptionSignature::Key secret_ = *DescriptionSignature::NewSecretKey();
  DescriptionSignature::Key public_ = DescriptionSignature::PublicKeyOf(secret_);
  const std::string body_ = "[Version]\nVer=1.0.0.2\n[FILE]\na=Tarsel\n";
};

TEST_F(SignatureTest, SignedBytesComeBackOnlyWhenTheyVerify) {
  const std::string text = DescriptionSignature::Sign(body_, secret_);
  std::string error;
  // Verify hands back exactly the signed body, without the signature section.
  EXPECT_EQ(DescriptionSignature::Verify(text, public_, &error), body_);

  const DescriptionSignature::Key other =
      DescriptionSignature::PublicKeyOf(*DescriptionSignature::NewSecretKey());
  std::string flipped = text;
  flipped[flipped.find("1.0.0.2")] = '9';
  std::string bad_signature = text;
  // flipped changes the first character of the version inside the signed body to '9';
  // bad_signature flips one bit three characters from the end of the signed text.
  bad_signature[bad_signature.size() - 3] ^= 1;
  const struct {
    const char* name;
    std::string text;
    DescriptionSignature::Key key;
  } refused[] = {
      {"other key", text, other},
      {"changed body", flipped, public_},
      {"changed signature", bad_signature, public_},
      {"unsigned", body_, public_},
      {"text after the signature", text + "[FILE]\nb=evil\n", public_},
      {"a second signature section inside", "[SIGNATURE]\nEd25519=00\n" + text, public_},
      {"empty", "", public_},
  };
  for (const auto& c : refused) {
    // Cleared first, so a message from an earlier case cannot satisfy the check below.
    error.clear();
    EXPECT_FALSE(DescriptionSignature::Verify(c.text, c.key, &error).has_value()) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  // Trailing blank lines and CRLF line ends are fine.
  EXPECT_TRUE(DescriptionSignature::Verify(text + "\r\n\n", public_, &error).has_value());
}

TEST(BrowserLauncherTest, WwwText) {
  const struct {
    const char* text;
    const char* browser;
    const char* url; // nullptr: nothing is started
  } cases[] = {
      {"FIREFOX.EXE&http://course.example/lesson/7?x=1", "FIREFOX.EXE", "http://course.example"},
      {"http://course.example/a\n", "IEXPLORE.EXE", "http://course.example"},
      {"firefox & https://c.example:8443/p", "firefox", "https://c.example:8443"},
      {"FIREFOX.EXE&http://course.example", "", nullptr}, // no "/" after the host
      {"firefox&javascript://x/alert(1)", "", nullptr},   // not a web address
      {"firefox&file:///etc/passwd", "", nullptr},        // no host
      {"firefox&http://a b.example/x", "", nullptr},      // a blank inside
      {"firefox&http://user@c.example/x", "", nullptr},   // a user part
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    // The text is browser, '&', address, with blanks around '&' trimmed, and without '&' the
    // browser is IEXPLORE.EXE; the address is cut to scheme, host and port and needs a '/' after
    // the host, so a bare host is refused.
    const auto r = BrowserLauncher::Parse(c.text);
    ASSERT_EQ(r.has_value(), c.url != nullptr) << c.text;
    if (r) {
      EXPECT_EQ(r->browser, c.browser) << c.text;
      EXPECT_EQ(r->url, c.url) << c.text;
    }
  }
  // Items are split at ';' and trimmed; empty items, items with a '/' and items with an inner
  // blank are dropped, so 3 of the 7 pieces are kept.
  EXPECT_EQ(BrowserLauncher::ParseBrowserList("firefox.exe;chrome.exe;/bin/sh;;x y; opera ;"),
            (std::vector<std::string>{"firefox.exe", "chrome.exe", "opera"}));
}

// Only a known browser found in PATH is started, with the URL as its one
// argument; anything else goes to xdg-open.
TEST(BrowserLauncherTest, StartsOnlyKnownBrowsers) {
  test::TempDir dir;
  for (const char* name : {"firefox", "opera", "xdg-open", "evil"}) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n";
    chmod(path.c_str(), 0755);
  }
  const BrowserLauncher launcher({"opera.exe"}, "relative:" + dir.path());
  const struct {
    const char* browser;
    const char* program;
  } cases[] = {{"FIREFOX.EXE", "firefox"},
               {"Opera.exe", "opera"},
               {"evil", "xdg-open"},
               {"IEXPLORE.EXE", "xdg-open"},
               {"../firefox", "xdg-open"}};
  for (const auto& c : cases) {
    // Names match without case and without ".exe"; evil exists in dir but is no known browser, and
    // "../firefox" is no bare name, so both fall back to xdg-open with the same single argument.
    const auto command = launcher.Resolve({c.browser, "http://c.example"});
    ASSERT_TRUE(command.has_value()) << c.browser;
    EXPECT_EQ(command->program, dir.path() + "/" + c.program) << c.browser;
    EXPECT_EQ(command->args, (std::vector<std::string>{"http://c.example"}));
  }
  // Resolve gives no command when the search path holds neither the browser nor xdg-open.
  EXPECT_FALSE(BrowserLauncher({}, "/nonexistent").Resolve({"firefox", "http://c.example"}));
}

TEST(UpdateRunTest, PluginFiles) {
  // Names must match whole and with the case shown: nptarsel.dll is a plug-in, but NPtarsel.dll
  // and the versioned libnptarsel.so.1 are not.
  for (const char* name :
       {"libnptarsel.so", "libTarselCtrl64.so", "TarselCtrl64.OCX", "nptarsel.dll"})
    EXPECT_TRUE(UpdateRun::IsPluginFile(name)) << name;
  for (const char* name :
       {"libvod.so", "Tarsel", "TarselUpdater", "NPtarsel.dll", "np.so", "libnptarsel.so.1"})
    EXPECT_FALSE(UpdateRun::IsPluginFile(name)) << name;
}

// The operator tool writes what the updater accepts, and refuses templates
// the updater would refuse.
TEST(SignVersionTest, KeygenSignVerify) {
  test::TempDir dir;
  const std::string files = dir.path() + "/files";
  mkdir(files.c_str(), 0755);
  mkdir((files + "/np").c_str(), 0755);
  std::ofstream(files + "/Tarsel") << "host bytes";
  std::ofstream(files + "/np/libnptarsel.so") << "plug-in bytes";
  const std::string secret = dir.path() + "/secret.key";
  const test::SubprocessResult keygen = test::RunSubprocess({SIGNVERSION_BIN, "keygen", secret});
  ASSERT_TRUE(keygen.ok()) << keygen.err;
  ASSERT_EQ(keygen.out.rfind("PublicKey=", 0), 0u);
  // keygen prints "PublicKey=" and 64 hex digits; substr(10, 64) skips the 10 characters of the
  // prefix and takes the digits.
  const std::string pub = keygen.out.substr(10, 64);
  struct stat st {};
  stat(secret.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Never over an existing key.
  EXPECT_FALSE(test::RunSubprocess({SIGNVERSION_BIN, "keygen", secret}).ok());

  const std::string tmpl = dir.path() + "/template.ini";
  std::ofstream(tmpl) << "[Version]\nVer=1.0.0.2\n[SERVER]\nSERVERURL=http://u/upd/\n"
                         "[FILE]\nhost=Tarsel\nplug=/np/libnptarsel.so\n";
  const std::string out = dir.path() + "/version.txt";
  // sign hashes each FILE value as a path under files (host=Tarsel, plug=/np/libnptarsel.so) and
  // writes the signed description to out.
  const auto sign = test::RunSubprocess({SIGNVERSION_BIN, "sign", secret, files, tmpl, out});
  ASSERT_TRUE(sign.ok()) << sign.err;
  EXPECT_TRUE(test::RunSubprocess({SIGNVERSION_BIN, "verify", pub, out}).ok());

  std::string text;
  std::ifstream in(out);
  text.assign(std::istreambuf_iterator<char>(in), {});
  std::string error;
  const auto body =
      DescriptionSignature::Verify(text, *DescriptionSignature::KeyFromHex(pub), &error);
  ASSERT_TRUE(body.has_value()) << error;
  const IniFile ini = IniFile::Parse(*body);
  // The verified body's [SHA256] section holds the hex digest of each file's bytes under its FILE
  // key.
  EXPECT_EQ(ini.Get("SHA256", "host"), Sha256::OfBytes("host bytes"));
  EXPECT_EQ(ini.Get("SHA256", "plug"), Sha256::OfBytes("plug-in bytes"));

  // Rewriting the template replaces it; naming updated.ini makes signing fail with the updater's
  // own "names no file" message even though files holds such a file.
  std::ofstream(tmpl) << "[Version]\nVer=1.0.0.3\n[SERVER]\nSERVERURL=http://u/upd/\n"
                         "[FILE]\nbad=updated.ini\n";
  std::ofstream(files + "/updated.ini") << "x";
  const auto refused = test::RunSubprocess({SIGNVERSION_BIN, "sign", secret, files, tmpl});
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.err.find("names no file"), std::string::npos) << refused.err;
}

} // namespace
} // namespace vod
