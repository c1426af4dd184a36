# Writes OUT, a C++ source defining one std::string_view per .lua file of DIR,
# named after the file (store_jobs.lua -> kestal::storage::redis::lua::store_jobs).
# Run with cmake -P at build time, so an edited script is embedded again.
file(GLOB _scripts "${DIR}/*.lua")
list(SORT _scripts)
set(_out "// Generated from the .lua files beside embed.cmake; do not edit.\n")
string(APPEND _out "#include \"lua_scripts.hpp\"\n\nnamespace kestal::storage::redis::lua {\n")
foreach(_file ${_scripts})
  get_filename_component(_name "${_file}" NAME_WE)
  file(READ "${_file}" _text)
  string(FIND "${_text}" ")kestal_lua\"" _clash)
  if(NOT _clash EQUAL -1)
    message(FATAL_ERROR "${_file} contains the raw-string terminator")
  endif()
  # Declared extern here too, so that a script declared in another header
  # than lua_scripts.hpp still has external linkage.
  string(APPEND _out "\nextern const std::string_view ${_name};")
  string(APPEND _out "\nconst std::string_view ${_name} = R\"kestal_lua(${_text})kestal_lua\";\n")
endforeach()
string(APPEND _out "\n}  // namespace kestal::storage::redis::lua\n")
file(WRITE "${OUT}" "${_out}")
