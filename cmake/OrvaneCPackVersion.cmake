# Read by cpack when it packs: the package version of the commit that was last built.
if(EXISTS "${CPACK_ORVANE_PACKAGE_VERSION_FILE}")
  include("${CPACK_ORVANE_PACKAGE_VERSION_FILE}")
  set(CPACK_PACKAGE_VERSION "${ORVANE_PACKAGE_VERSION}")
  set(CPACK_DEBIAN_PACKAGE_VERSION "${ORVANE_PACKAGE_VERSION}")
endif()
