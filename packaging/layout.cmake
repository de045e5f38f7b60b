# The install layout: where cmake --install (and the Debian package) puts the
# host, its plug-ins, the web page, the site template, the man pages and the
# service units. A system service, so the prefix is /usr unless named
# (cmake --install build --prefix DIR). kabhost finds the plug-ins and the
# page relative to its own folder, so an install under another prefix works
# just as well; in a build tree they stay beside it.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

# Relative to the prefix. The plug-ins are kabhost's own, not a library for
# others, so they stay out of the multiarch library folder.
set(KAB_INSTALL_SBINDIR ${CMAKE_INSTALL_SBINDIR})
set(KAB_INSTALL_PLUGINDIR lib/kab)
set(KAB_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/kab)
set(KAB_INSTALL_WEBDIR ${KAB_INSTALL_DATADIR}/web)
set(KAB_INSTALL_SITEDIR ${KAB_INSTALL_DATADIR}/site)

# The plug-in and page folders as the installed kabhost sees them from its own.
file(RELATIVE_PATH KAB_INSTALLED_PLUGINS /${KAB_INSTALL_SBINDIR} /${KAB_INSTALL_PLUGINDIR})
file(RELATIVE_PATH KAB_INSTALLED_WEB /${KAB_INSTALL_SBINDIR} /${KAB_INSTALL_WEBDIR})
