// The SSH way in's host key (see host_key.h).
#include "runtime/ssh/host_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/base/log.h"
#include "runtime/config/site.h"

namespace runtime {

namespace {

ssh_key servedKey = nullptr;

// The key's public half's SHA-256 fingerprint, as OpenSSH prints it.
std::string Fingerprint(ssh_key key) {
  ssh_key publicKey = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key, &publicKey) != SSH_OK) return "?";
  unsigned char* hash = nullptr;
  size_t length = 0;
  std::string shown = "?";
  if (ssh_get_publickey_hash(publicKey, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) == 0) {
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
    if (text) shown = text;
    ssh_string_free_char(text);
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(publicKey);
  return shown;
}

// Makes a new Ed25519 key and keeps it at path. Null with why.
ssh_key MakeKey(const std::string& path, std::string& why) {
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) {
    why = "can't make an SSH host key";
    return nullptr;
  }
  char* text = nullptr;
  if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &text) != SSH_OK) {
    ssh_key_free(key);
    why = "can't write the SSH host key in OpenSSH's format";
    return nullptr;
  }
  std::string kept = text;
  kept += '\n';
  explicit_bzero(text, std::strlen(text));
  ssh_string_free_char(text);
  const bool written = WriteSecretFile(path, kept, why);
  if (!written) why = "the SSH host key: " + why;
  explicit_bzero(kept.data(), kept.size());
  if (!written) {
    ssh_key_free(key);
    return nullptr;
  }
  return key;
}

// Reads the key file open at fd whole into text; false with errno.
bool ReadKeyText(int fd, std::string& text) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (text.size() > 65536) { // no key is that long
      errno = EFBIG;
      return false;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

} // namespace

ssh_key LoadOrMakeHostKey(const std::string& path, HostKeyFacts& facts, std::string& why) {
  facts = HostKeyFacts{path, "", false};
  struct stat info {};
  ssh_key key = nullptr;
  // Opened once, as itself: a link in its place (the site is the group's to
  // write) would have the mode changed and the key read wherever it leads,
  // and a FIFO would hold the start. What is checked, made private and read
  // is the one file opened.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    key = MakeKey(path, why);
    facts.made = key != nullptr;
  } else if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = errno;
    why = "can't read the SSH host key " + path + ": " +
          (fd < 0 && error != ELOOP ? std::strerror(error) : "a link or no ordinary file");
    if (fd >= 0) close(fd);
    return nullptr;
  } else {
    // A key others may read is no secret: it is kept for the owner alone.
    if ((info.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
      why = "the SSH host key " + path +
            " can be read by others and can't be made private: " + std::strerror(errno);
      close(fd);
      return nullptr;
    }
    std::string text;
    const bool read = ReadKeyText(fd, text);
    const int error = errno;
    close(fd);
    if (!read) {
      explicit_bzero(text.data(), text.size());
      why = "can't read the SSH host key " + path + ": " + std::strerror(error);
      return nullptr;
    }
    const int imported =
        ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key);
    explicit_bzero(text.data(), text.size());
    if (imported != SSH_OK || ssh_key_type(key) != SSH_KEYTYPE_ED25519) {
      ssh_key_free(key);
      key = nullptr;
      why = "the SSH host key " + path +
            " is not an Ed25519 private key without a passphrase; move it away to have a new "
            "one made (callers' clients will then warn of a changed key)";
    }
  }
  if (key) facts.fingerprint = Fingerprint(key);
  return key;
}

bool PrepareSsh(const SiteConfig& site, std::string& why) {
  HostKeyFacts facts;
  ssh_key key = LoadOrMakeHostKey(site.siteDir + "/" + kSshHostKeyFile, facts, why);
  if (!key) return false;
  ssh_key_free(servedKey);
  servedKey = key;
  WriteLog("kabhost serve: SSH host key " + facts.path + (facts.made ? " (made now)" : "") +
           ", ED25519 " + facts.fingerprint);
  return true;
}

ssh_key ServedHostKey() {
  return servedKey;
}

} // namespace runtime
