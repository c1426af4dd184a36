# Writes OUT, a C++ source defining one std::string_view per wf_*.lua file of
# DIR (the Redis backend's script folder), named after the file
# (wf_set_run_state.lua -> kestal::workflow::redis_lua::wf_set_run_state) and
# declared in redis_scripts.hpp. Run with cmake -P at build time, so an edited
# script is embedded again.
file(GLOB _scripts "${DIR}/wf_*.lua")
list(SORT _scripts)
set(_out "// Generated from the wf_*.lua files of the Redis script folder; do not edit.\n")
string(APPEND _out "#include \"redis_scripts.hpp\"\n\nnamespace kestal::workflow::redis_lua {\n")
foreach(_file ${_scripts})
  get_filename_component(_name "${_file}" NAME_WE)
  file(READ "${_file}" _text)
  string(FIND "${_text}" ")kestal_lua\"" _clash)
  if(NOT _clash EQUAL -1)
    message(FATAL_ERROR "${_file} contains the raw-string terminator")
  endif()
  string(APPEND _out "\nconst std::string_view ${_name} = R\"kestal_lua(${_text})kestal_lua\";\n")
endforeach()
string(APPEND _out "\n}  // namespace kestal::workflow::redis_lua\n")
file(WRITE "${OUT}" "${_out}")
