// Loading and running plug-ins: dlopen by name, PluginMain, ExitPlugin and
// ExitResident, handler ownership, and the proof that an unloaded plug-in is
// really gone (so the next run starts with fresh globals).
#include <cctype>
#include <dlfcn.h>
#include <sys/stat.h>

#include "runtime/base/line_table.h"
#include "runtime/config/settings.h"
#include "runtime/dos/line.h"

namespace runtime {

namespace {

using PluginMainFn = int (*)(int, char**);

// Unloads plugin (its handlers dropped) and checks the object has left the process.
void Unload(Line& line, LoadedPlugin* plugin) {
  line.DropHandlers(plugin);
  if (plugin->handle) {
    dlclose(plugin->handle);
    plugin->handle = nullptr;
    if (void* still = dlopen(plugin->path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      line.Note("plug-in " + plugin->name + " is still loaded after its run ended");
      dlclose(still);
    }
  }
  std::erase_if(line.plugins, [plugin](const auto& p) { return p.get() == plugin; });
}

} // namespace

int RunPlugin(Line& line, const std::string& name) {
  if (!ValidPluginName(name)) {
    line.Note("refused plug-in name \"" + name + "\"");
    return 1;
  }
  LoadedPlugin* plugin = nullptr;
  for (const auto& p : line.plugins)
    if (p->name == name) plugin = p.get();
  if (!plugin) {
    auto fresh = std::make_unique<LoadedPlugin>();
    fresh->name = name;
    fresh->path = line.pluginDir + "/" + name + ".so";
    struct stat st;
    if (stat(fresh->path.c_str(), &st) != 0) {
      // Idle plug-ins run every few seconds: say it once per line.
      if (line.reportedMissing.insert(name).second)
        line.Note("plug-in " + name + " is not installed (" + fresh->path + ")");
      return 1;
    }
    plugin = fresh.get();
    line.plugins.push_back(std::move(fresh));
  }
  if (line.running.empty()) line.ResetWatches();
  line.running.push_back(plugin);
  ++plugin->depth;
  // The sysop's "who" tells which plug-in the caller is in, and afterwards
  // where the caller was before it.
  std::string outerPlugin;
  const LinePlace outer = OwnLinePlace(outerPlugin);
  NoteLinePlace(LinePlace::Plugin, name.c_str());

  // Leaves the run: pops it and unloads a plug-in that did not stay resident.
  auto finish = [&](bool resident) {
    NoteLinePlace(outer, outerPlugin.c_str());
    line.running.pop_back();
    --plugin->depth;
    if (resident) plugin->resident = true;
    if (!plugin->resident && plugin->depth == 0) Unload(line, plugin);
  };

  if (!plugin->handle) {
    // Static objects are built inside dlopen: handlers they install belong to
    // this plug-in, which is why it is already on the running stack.
    try {
      plugin->handle = dlopen(plugin->path.c_str(), RTLD_NOW | RTLD_LOCAL);
    } catch (...) {
      plugin->handle = nullptr;
      line.Note("plug-in " + name + ": a static object failed while loading");
    }
    if (!plugin->handle) {
      const char* error = dlerror();
      line.Note("plug-in " + name + " can't be loaded: " + (error ? error : "unknown error"));
      finish(false);
      return 1;
    }
  }
  auto main = reinterpret_cast<PluginMainFn>(dlsym(plugin->handle, "PluginMain"));
  if (!main) {
    line.Note("plug-in " + name + " has no PluginMain");
    finish(false);
    return 1;
  }
  char arg0[] = "kabhost";
  char* argv[] = {arg0, nullptr};
  int result = 0;
  ++line.starts[name];
  try {
    main(1, argv);
    finish(false);
  } catch (const PluginExit& exit) {
    finish(exit.resident);
    result = exit.resident ? -1 : 0;
  } catch (const LineEnded&) {
    finish(false);
    throw;
  } catch (...) {
    line.Note("plug-in " + name + " ended with an uncaught exception");
    finish(false);
  }
  return result;
}

void Line::UnloadAll() {
  while (!plugins.empty()) {
    LoadedPlugin* plugin = plugins.back().get();
    plugin->resident = false;
    Unload(*this, plugin);
  }
}

} // namespace runtime
