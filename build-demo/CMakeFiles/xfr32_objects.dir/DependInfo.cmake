
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/core/channel.cpp" "CMakeFiles/xfr32_objects.dir/core/channel.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/core/channel.cpp.o.d"
  "/work/main/core/errors.cpp" "CMakeFiles/xfr32_objects.dir/core/errors.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/core/errors.cpp.o.d"
  "/work/main/core/log.cpp" "CMakeFiles/xfr32_objects.dir/core/log.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/core/log.cpp.o.d"
  "/work/main/core/parameters.cpp" "CMakeFiles/xfr32_objects.dir/core/parameters.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/core/parameters.cpp.o.d"
  "/work/main/core/settings.cpp" "CMakeFiles/xfr32_objects.dir/core/settings.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/core/settings.cpp.o.d"
  "/work/main/ftp/commands.cpp" "CMakeFiles/xfr32_objects.dir/ftp/commands.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/ftp/commands.cpp.o.d"
  "/work/main/ftp/driver.cpp" "CMakeFiles/xfr32_objects.dir/ftp/driver.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/ftp/driver.cpp.o.d"
  "/work/main/ftp/listing.cpp" "CMakeFiles/xfr32_objects.dir/ftp/listing.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/ftp/listing.cpp.o.d"
  "/work/main/ftp/session.cpp" "CMakeFiles/xfr32_objects.dir/ftp/session.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/ftp/session.cpp.o.d"
  "/work/main/ftp/transfer.cpp" "CMakeFiles/xfr32_objects.dir/ftp/transfer.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/ftp/transfer.cpp.o.d"
  "/work/main/local/batch.cpp" "CMakeFiles/xfr32_objects.dir/local/batch.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/local/batch.cpp.o.d"
  "/work/main/local/extract.cpp" "CMakeFiles/xfr32_objects.dir/local/extract.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/local/extract.cpp.o.d"
  "/work/main/local/local_files.cpp" "CMakeFiles/xfr32_objects.dir/local/local_files.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/local/local_files.cpp.o.d"
  "/work/main/local/match.cpp" "CMakeFiles/xfr32_objects.dir/local/match.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/local/match.cpp.o.d"
  "/work/main/local/utilities.cpp" "CMakeFiles/xfr32_objects.dir/local/utilities.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/local/utilities.cpp.o.d"
  "/work/main/net/addresses.cpp" "CMakeFiles/xfr32_objects.dir/net/addresses.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/net/addresses.cpp.o.d"
  "/work/main/net/control_io.cpp" "CMakeFiles/xfr32_objects.dir/net/control_io.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/net/control_io.cpp.o.d"
  "/work/main/net/data_connection.cpp" "CMakeFiles/xfr32_objects.dir/net/data_connection.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/net/data_connection.cpp.o.d"
  "/work/main/net/queue.cpp" "CMakeFiles/xfr32_objects.dir/net/queue.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/net/queue.cpp.o.d"
  "/work/main/net/sockets.cpp" "CMakeFiles/xfr32_objects.dir/net/sockets.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/net/sockets.cpp.o.d"
  "/work/main/otp/dictionary.cpp" "CMakeFiles/xfr32_objects.dir/otp/dictionary.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/otp/dictionary.cpp.o.d"
  "/work/main/otp/md5.cpp" "CMakeFiles/xfr32_objects.dir/otp/md5.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/otp/md5.cpp.o.d"
  "/work/main/otp/skey.cpp" "CMakeFiles/xfr32_objects.dir/otp/skey.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/otp/skey.cpp.o.d"
  "/work/main/platform/format.cpp" "CMakeFiles/xfr32_objects.dir/platform/format.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/platform/format.cpp.o.d"
  "/work/main/platform/hooks.cpp" "CMakeFiles/xfr32_objects.dir/platform/hooks.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/platform/hooks.cpp.o.d"
  "/work/main/platform/posix/directory.cpp" "CMakeFiles/xfr32_objects.dir/platform/posix/directory.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/platform/posix/directory.cpp.o.d"
  "/work/main/platform/posix/files.cpp" "CMakeFiles/xfr32_objects.dir/platform/posix/files.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/platform/posix/files.cpp.o.d"
  "/work/main/platform/posix/lock.cpp" "CMakeFiles/xfr32_objects.dir/platform/posix/lock.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/platform/posix/lock.cpp.o.d"
  "/work/main/platform/posix/memory.cpp" "CMakeFiles/xfr32_objects.dir/platform/posix/memory.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/platform/posix/memory.cpp.o.d"
  "/work/main/platform/posix/message_box.cpp" "CMakeFiles/xfr32_objects.dir/platform/posix/message_box.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/platform/posix/message_box.cpp.o.d"
  "/work/main/platform/posix/resolver.cpp" "CMakeFiles/xfr32_objects.dir/platform/posix/resolver.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/platform/posix/resolver.cpp.o.d"
  "/work/main/platform/posix/socket_errors.cpp" "CMakeFiles/xfr32_objects.dir/platform/posix/socket_errors.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/platform/posix/socket_errors.cpp.o.d"
  "/work/main/platform/posix/sockets.cpp" "CMakeFiles/xfr32_objects.dir/platform/posix/sockets.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/platform/posix/sockets.cpp.o.d"
  "/work/main/platform/posix/time.cpp" "CMakeFiles/xfr32_objects.dir/platform/posix/time.cpp.o" "gcc" "CMakeFiles/xfr32_objects.dir/platform/posix/time.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
