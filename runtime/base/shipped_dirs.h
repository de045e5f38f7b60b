// Where kabhost finds the files that come with it rather than with a site:
// the plug-ins and the web page. In a build tree they lie beside the
// executable; installed, they lie in the layout's own folders, found
// relative to the executable's folder so that an install under any prefix
// finds its own files and never those of another install.
#pragma once

#include <string>

namespace runtime {

// The folder of the running executable ("." when it can't be told).
std::string ExecutableDirectory();

// buildName beside the executable when that is a folder (a build tree), else
// installedRelative taken from the executable's folder, made plain (no "..").
std::string ShippedDirectory(const std::string& buildName, const std::string& installedRelative);

// The plug-ins: "plugins" beside kabhost, else the installed plug-in folder
// (/usr/lib/kab for kabhost in /usr/sbin).
std::string ShippedPluginDirectory();
// The web page: "web" beside kabhost, else the installed page's folder
// (/usr/share/kab/web for kabhost in /usr/sbin).
std::string ShippedWebDirectory();

} // namespace runtime
