// dtisrv's outside world in one object: the FPGA device, the parameter daemon, the running
// check, the dump files, the consoles of the test commands. main builds the real one; tests
// build their own and replace single entries. Nothing here is held at file scope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace dtisrv {

struct DtisrvEnv {
  // The FPGA device: open a device path read-write (a descriptor or a negative value), issue
  // a request on it (0 success, negative failure), close it.
  std::function<int(const std::string& path)> open_device;
  std::function<int(int fd, unsigned req, void* arg)> request;
  std::function<void(int fd)> close_device;
  // The parameter daemon (libkorv_istate).
  std::function<int(int id, int ind1, int ind2, int ind3, char* value, std::uint8_t* status)> get_param;
  std::function<int(int id, int ind1, int ind2, int ind3, const char* value, std::uint8_t* status)> set_param;
  // Request 25 to a running dtisrv (libkorv_dti's dti_get_daemon_status).
  std::function<int(std::uint32_t* status)> daemon_status;
  // Replace the card file at path with these bytes (libkorv_dti's dtisrv_writefile).
  std::function<void(const char* path, const void* data, std::size_t size)> write_file;
  // Print a configuration record image to syslog (libkorv_dti's dtisrv_dump_dticfg_info).
  std::function<void(std::uint8_t* image)> dump_cfg;
  // Standard output and input of the program (foreground traces, test commands).
  std::FILE* out = stdout;
  std::FILE* in = stdin;
  // The build's date and time for the help text.
  std::string build_date;
  std::string build_time;
};

// The card's own: plat::fpga for the FPGA, libkorv_istate, libkorv_dti.
DtisrvEnv default_env();

}  // namespace dtisrv
