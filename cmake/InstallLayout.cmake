# Runs at install time (after NV_DEPLOY_DIR, NV_STAGE_DIR and NV_BINDIR are set). The
# server's own paths are fixed (/etc, /home/nvserver, /usr/local/norvale) whatever the
# prefix; file(INSTALL) and the checks below put them under DESTDIR as well.
set(root "$ENV{DESTDIR}")

# The unit follows the prefix given at install time.
if(IS_ABSOLUTE "${NV_BINDIR}")
  set(NV_INSTALL_BINDIR "${NV_BINDIR}")
else()
  set(NV_INSTALL_BINDIR "${CMAKE_INSTALL_PREFIX}/${NV_BINDIR}")
endif()
configure_file("${NV_DEPLOY_DIR}/nvserver.service.in" "${NV_STAGE_DIR}/nvserver.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${NV_STAGE_DIR}/nvserver.service")

# The configuration holds secrets once the administrator fills it in: 0600, and kept.
if(EXISTS "${root}/etc/nvserver.conf")
  message(STATUS "Keeping: ${root}/etc/nvserver.conf")
else()
  file(INSTALL DESTINATION /etc TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE
       FILES "${NV_DEPLOY_DIR}/nvserver.conf")
endif()

# The server writes into these but never makes media/ and bootlogo/ itself.
foreach(dir /home/nvserver/media /home/nvserver/bootlogo /home/nvserver/firmware
            /usr/local/norvale/web /usr/local/norvale/ssl)
  file(MAKE_DIRECTORY "${root}${dir}")
endforeach()

# A self-signed certificate under the default names, until the administrator puts a
# real one there; a certificate or key already there is left alone.
file(READ "${NV_DEPLOY_DIR}/nvserver.conf" defaults)
string(JSON cert_name GET "${defaults}" "tls-cert")
string(JSON key_name GET "${defaults}" "tls-key")
set(ssl "${root}/usr/local/norvale/ssl")
if(EXISTS "${ssl}/${cert_name}" OR EXISTS "${ssl}/${key_name}")
  message(STATUS "Keeping: ${ssl}/${cert_name}, ${ssl}/${key_name}")
else()
  find_program(OPENSSL openssl REQUIRED)
  cmake_host_system_information(RESULT host QUERY HOSTNAME)
  # Made in a folder of its own, so the key is never readable by others and a failed
  # run leaves nothing half made under the names the server reads.
  set(work "${ssl}/.new")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  file(CHMOD "${work}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  # Apple's devices refuse server certificates valid for more than 825 days.
  execute_process(
    COMMAND "${OPENSSL}" req -x509 -newkey rsa:2048 -nodes -days 825 -subj "/CN=${host}"
            -addext "subjectAltName=DNS:${host},DNS:localhost,IP:127.0.0.1"
            -addext "extendedKeyUsage=serverAuth"
            -keyout "${work}/${key_name}" -out "${work}/${cert_name}"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "openssl could not make the certificate: ${err}")
  endif()
  file(CHMOD "${work}/${key_name}" PERMISSIONS OWNER_READ OWNER_WRITE)
  file(CHMOD "${work}/${cert_name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(RENAME "${work}/${key_name}" "${ssl}/${key_name}")
  file(RENAME "${work}/${cert_name}" "${ssl}/${cert_name}")
  file(REMOVE_RECURSE "${work}")
  message(STATUS "Made a self-signed certificate: ${ssl}/${cert_name} (key ${key_name})")
endif()
