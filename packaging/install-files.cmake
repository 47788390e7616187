# Runs at install time: writes the files that name installed paths for the
# prefix of this install. A /usr install (the package) keeps its
# configuration in /etc and its units in /lib/systemd/system, as Debian does.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(ETCDIR /etc)
  set(UNITDIR /lib/systemd/system)
else()
  set(ETCDIR "${prefix}/etc")
  set(UNITDIR "${prefix}/lib/systemd/system")
endif()
set(CONFDIR "${ETCDIR}/bootvar")
set(SBINDIR "${prefix}/${BOOTVAR_SBINDIR}")
set(LIBDIR "${prefix}/${BOOTVAR_INSTALL_LIBDIR}")
set(MIBDIR "${prefix}/${BOOTVAR_DATADIR}/snmp/mibs")
set(IETF_MIBDIRS "${BOOTVAR_IETF_MIBDIRS}")
# The client lines name a link without a version in it; it points at the
# first folder found now (postinst points it again, link-ietf-mibs).
set(IETF_LINK "${LIBDIR}/ietf-mibs")
string(REPLACE ":" ";" _ietf "${IETF_MIBDIRS}")
list(GET _ietf 0 _ietf_first)
file(MAKE_DIRECTORY "$ENV{DESTDIR}${LIBDIR}")
file(REMOVE "$ENV{DESTDIR}${IETF_LINK}")
# Relative within the prefix (Debian wants no absolute link inside /usr).
if(_ietf_first MATCHES "^${prefix}/")
  file(RELATIVE_PATH _ietf_first "${LIBDIR}" "${_ietf_first}")
endif()
file(CREATE_LINK "${_ietf_first}" "$ENV{DESTDIR}${IETF_LINK}" SYMBOLIC)
message(STATUS "Installing: $ENV{DESTDIR}${IETF_LINK} -> ${_ietf_first}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${IETF_LINK}")
set(PACKAGED_SOCKET "${BOOTVAR_PACKAGED_SOCKET}")

# Written straight into the destination (nothing is written into the build
# tree, so a user who may only read it can still make the package).
foreach(pair
    "systemd/bootvard.service.in|${UNITDIR}|bootvard.service"
    "systemd/bootvar-agent.service.in|${UNITDIR}|bootvar-agent.service"
    "systemd/bootvar-agent-subagent.service.in|${UNITDIR}|bootvar-agent-subagent.service"
    "packaging/bootvar-agent.conf.in|${CONFDIR}|bootvar-agent.conf"
    "packaging/bootvar-agent-subagent.conf.in|${CONFDIR}|bootvar-agent-subagent.conf"
    "packaging/bootvar.env|${CONFDIR}|bootvar.env"
    "packaging/snmp-client.conf.in|${CONFDIR}|snmp-client.conf")
  string(REPLACE "|" ";" parts "${pair}")
  list(GET parts 0 from)
  list(GET parts 1 dest)
  list(GET parts 2 name)
  message(STATUS "Installing: $ENV{DESTDIR}${dest}/${name}")
  configure_file("${BOOTVAR_PKG_SRC}/${from}" "$ENV{DESTDIR}${dest}/${name}" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dest}/${name}")
endforeach()
