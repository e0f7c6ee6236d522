// HTTPS mirrors: python's http.server wrapped in TLS on 127.0.0.1, with certificates from a test
// CA made by the openssl command for each run; the CA is trusted through download.ca_file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "config/settings_tree.h"
#include "patch/transfer.h"
#include "platform/files.h"
#include "tests/e2e/apply_servers.h"
#include "tests/support/settings_guards.h"
#include "tests/support/temp_folder.h"

using namespace config;
using namespace patch;

namespace {

namespace fs = std::filesystem;

class Collect : public DownloadSink {
 public:
  bool Write(const void* data, int size) override {
    bytes.append(static_cast<const char*>(data), static_cast<size_t>(size));
    return true;
  }
  std::string bytes;
};

class TlsMirror {
 public:
  TlsMirror(const std::string& dir, const std::string& name, const std::string& root) {
    const std::string script = dir + "/tls_mirror.py";
    platform::WriteFile(
        script,
        "import functools, http.server, os, ssl, sys\n"
        "root, cert, key, port_file = sys.argv[1:5]\n"
        "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)\n"
        "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), h)\n"
        "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "c.load_cert_chain(cert, key)\n"
        "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
        "open(port_file + '.tmp', 'w').write('%d\\n' % s.server_address[1])\n"
        "os.rename(port_file + '.tmp', port_file)\n"
        "s.serve_forever()\n");
    const std::string portFile = dir + "/" + name + ".port";
    child_ = std::make_unique<apply_e2e::Child>(
        std::vector<std::string>{"/usr/bin/python3", script, root, dir + "/" + name + ".pem",
                                 dir + "/" + name + ".key", portFile},
        dir + "/" + name + ".log");
    const std::string port = apply_e2e::WaitFor([&] {
      std::string text;
      return platform::ReadFile(portFile, text) ? text : std::string();
    });
    port_ = port.empty() ? 0 : std::stoi(port);
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<apply_e2e::Child> child_;
  int port_ = 0;
};

class HttpsMirror : public ::testing::Test {
 protected:
  void SetUp() override {
    caFile_.emplace(test_support::ScopedSetting::Text("download.ca_file", ""));
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    // A test CA, and two server certificates it signs: one for 127.0.0.1, one for another name.
    const std::string script =
        "set -e; cd '" + dir_ +
        "'\n"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
        "-out ca.pem -days 2 -subj '/CN=Virelda Test CA'\n"
        "for n in good:IP:127.0.0.1 other:DNS:mirror.invalid; do\n"
        "  name=${n%%:*}; echo \"subjectAltName=${n#*:}\" > $name.ext\n"
        "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $name.key "
        "-out $name.csr -subj /CN=$name\n"
        "  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile $name.ext -out $name.pem\n"
        "done\n";
    ASSERT_TRUE(platform::WriteFile(dir_ + "/make_certs.sh", script));
    ASSERT_EQ(apply_e2e::RunProgram({"/bin/sh", dir_ + "/make_certs.sh"}, dir_ + "/certs.log"), 0)
        << apply_e2e::Child({"/bin/cat", dir_ + "/certs.log"}, dir_ + "/cat.log").Output();
    ASSERT_TRUE(platform::CreateDirectories(dir_ + "/root/patch/3"));
    ASSERT_TRUE(platform::WriteFile(dir_ + "/root/patch/3/a b.bin", body_));
    good_ = std::make_unique<TlsMirror>(dir_, "good", dir_ + "/root");
    other_ = std::make_unique<TlsMirror>(dir_, "other", dir_ + "/root");
    ASSERT_GT(good_->port(), 0);
    ASSERT_GT(other_->port(), 0);
  }
  void TearDown() override {
    caFile_.reset();
    good_.reset();
    other_.reset();
  }

  test_support::TempDir temp_{"virelda-https-e2e"};  // removed after everything else
  std::string dir_;
  const std::string body_ = "over TLS " + std::string(70000, 't');
  std::unique_ptr<TlsMirror> good_, other_;
  std::optional<test_support::ScopedSetting> caFile_;
};

}  // namespace

TEST_F(HttpsMirror, ATrustedCertificateForTheHostWorksAnyOtherIsRefused) {
  const struct {
    const char* name;
    bool trustTestCa;
    bool otherHost;
    int result;
  } cases[] = {
      {"test CA trusted, host matches", true, false, static_cast<int>(body_.size())},
      {"test CA trusted, certificate for another host", true, true, -2},
      {"system trust store only", false, false, -2},
  };
  for (const auto& c : cases) {
    SettingsTree::Instance().SetString("download.ca_file", c.trustTestCa ? dir_ + "/ca.pem" : "");
    const int port = c.otherHost ? other_->port() : good_->port();
    auto transfer =
        CreateTransfer(platform::Env::Default(), "'https'127.0.0.1:" + std::to_string(port));
    ASSERT_NE(transfer, nullptr) << c.name;
    Collect sink;
    std::string sent;
    EXPECT_EQ(transfer->Download("/patch/3/a b.bin", &sink, &sent), c.result) << c.name;
    EXPECT_EQ(sent, "/patch/3/a%20b.bin") << c.name;
    if (c.result > 0) {
      EXPECT_EQ(sink.bytes, body_) << c.name;
      // The same object serves the next file.
      Collect again;
      EXPECT_EQ(transfer->Download("/patch/3/a b.bin", &again, nullptr), c.result) << c.name;
      EXPECT_EQ(again.bytes, body_) << c.name;
    } else {
      EXPECT_TRUE(sink.bytes.empty()) << c.name;
      EXPECT_EQ(transfer->GetLastError(), 60u) << c.name;  // CURLE_PEER_FAILED_VERIFICATION
    }
  }
}
