// The SSH way in's host key: one Ed25519 key per site, made at the first
// start of the server and kept in the site as ssh_host_ed25519_key (mode
// 0600, OpenSSH's format), so callers' clients see the same key at every
// start. The server reads it once at its start (after giving up root, so the
// file belongs to the user it serves as) and every connection's child uses
// that copy.
#pragma once

#include <string>

#include "runtime/session/session.h"

struct ssh_key_struct;

namespace runtime {

constexpr const char* kSshHostKeyFile = "ssh_host_ed25519_key";

// What the server logs of its host key.
struct HostKeyFacts {
  std::string path;
  std::string fingerprint; // "SHA256:..." as OpenSSH shows it
  bool made = false;       // true: made at this start
};

// Reads the host key at path, or makes one there when there is none (written
// whole: a temporary name, then rename). A key file that is there but can't
// be read stops the start rather than being replaced: the callers' clients
// would take a new key for an attack. Returns the key (the caller frees it
// with ssh_key_free) or null with why.
ssh_key_struct* LoadOrMakeHostKey(const std::string& path, HostKeyFacts& facts, std::string& why);

// The server's hook for the SSH way in: the site's host key, read or made,
// its fingerprint logged, and kept for the children.
bool PrepareSsh(const SiteConfig& site, std::string& why);

// The host key PrepareSsh read (null before). Owned by this module.
ssh_key_struct* ServedHostKey();

} // namespace runtime
