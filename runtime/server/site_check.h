// Checking a whole site before it serves anyone: kabhost serve does it at
// start and refuses to start on a mistake; kabhost check does only this.
//
// Mistakes are what would fail a caller later (a blank screen, a plug-in
// "not installed", a chat whose messages go nowhere); each is one English
// sentence for the sysop. The check changes nothing in the site: folders
// that would be made are only tested for being makeable, and the plug-ins
// are loaded in a child process inside a scratch folder elsewhere, since
// loading one builds its static objects (the chat's window makes temporary
// files in the current directory).
#pragma once

#include <string>
#include <string_view>

#include "runtime/config/site_config.h"

namespace runtime {

// Checks site and adds one mistake per problem found to problems: the
// drives' folders; KAB.INI at SYSTEMPATH with every mistake in it (and its
// warnings), its LINES, which must reach the pool and the bridge's line, and
// its KABPATH, which must name CHATDIR; the chat directory, its inboxes and
// the working folder (there and
// writable, or makeable); the screens folder and every screen a named
// plug-in shows; every named plug-in (LOGIN, IDLE and the menu's KAB)
// loadable; the users file when set; the listen address site.listen.
void CheckSite(const SiteConfig& site, SiteProblems& problems);

// CheckSite as a server started here would serve: as root on a site with
// RUN_AS, the whole check runs in a child process that has become that user
// for good (so root loads no plug-in and reads no screen of the site, and
// what is writable is tried as the user who will write it); else here.
void CheckSiteAsServed(const SiteConfig& site, SiteProblems& problems);

// Reads the plug-in check's report, as its child process writes it: one
// line per mistake, and "#NAME" before the child loads plug-in NAME. Adds the
// mistakes to problems; loading is left naming the last plug-in begun.
void ReadPluginReport(std::string_view report, SiteProblems& problems, std::string& loading);

} // namespace runtime
