# The include check: every #include in src/ must name a header of the including target itself or of
# a target it links. ravix_add_include_check writes what it needs to know about the targets (their
# sources, their direct links, the folder each header lives in) at configure time; the test then
# reads the sources as they are, so an include added after configuring is caught as well.

# Headers outside src/ and the target that brings each; the first match wins.
set(RAVIX_EXTERNAL_HEADERS
  "^openssl/ssl[.]h$=OpenSSL::SSL"
  "^openssl/=OpenSSL::Crypto"
  "^zlib[.]h$=ZLIB::ZLIB"
  "^(zstd|zdict)[.]h$=zstd::libzstd_shared"
  "^yaml-cpp/=${RAVIX_YAML_CPP}"
  "^sqlite3[.]h$=SQLite::SQLite3"
  "^nlohmann/=nlohmann_json::nlohmann_json"
  "^httplib[.]h$=PkgConfig::HTTPLIB")

# Every target built from sources in src/, found in the given directories, is checked. A header
# belongs to the target compiling the source of the same name, else to its folder's target, given
# as FOLDER=TARGET pairs.
function(ravix_add_include_check)
  cmake_parse_arguments(PARSE_ARGV 0 check "" "" "DIRECTORIES;FOLDERS")
  set(src_root ${PROJECT_SOURCE_DIR}/src)
  set(manifest "set(CHECK_SRC_ROOT \"${src_root}\")\n")
  string(APPEND manifest "set(CHECK_EXTERNAL_HEADERS \"${RAVIX_EXTERNAL_HEADERS}\")\n")
  string(APPEND manifest "set(CHECK_FOLDERS \"${check_FOLDERS}\")\n")
  set(checked "")
  foreach(directory ${check_DIRECTORIES})
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      set(absolute "")
      foreach(source ${sources})
        get_filename_component(source ${source} ABSOLUTE BASE_DIR ${source_dir})
        list(APPEND absolute ${source})
      endforeach()
      list(FILTER absolute INCLUDE REGEX "^${src_root}/")
      if(NOT absolute)
        continue()
      endif()
      get_target_property(links ${target} LINK_LIBRARIES)
      if(NOT links)
        set(links "")
      endif()
      list(APPEND checked ${target})
      string(APPEND manifest "set(CHECK_SOURCES_${target} \"${absolute}\")\n")
      string(APPEND manifest "set(CHECK_LINKS_${target} \"${links}\")\n")
    endforeach()
  endforeach()
  string(APPEND manifest "set(CHECK_TARGETS \"${checked}\")\n")
  set(manifest_file ${PROJECT_BINARY_DIR}/include_check_targets.cmake)
  file(WRITE "${manifest_file}" "${manifest}")
  add_test(NAME check_includes
           COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest_file}
                   -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake)
endfunction()
