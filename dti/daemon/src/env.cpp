/*
 * Fills a DtisrvEnv with small forwarding lambdas, so that the daemon reaches the FPGA, the istate
 * parameters and the dump files only through replaceable members. The loop test, for one, swaps
 * request for a stalling wrapper.
 */
#include "dtisrv/env.h"

#include <fcntl.h>
#include <unistd.h>

#include "korv_dti.h"
#include "korv_dti_dump.h"
#include "korv_istate.h"
#include "platform/fpga.h"
#include "platform/paths.h"

namespace dtisrv {

DtisrvEnv default_env() {
  DtisrvEnv env;
  env.open_device = [](const std::string& path) {
    // The FPGA path has its own opener. Other paths are mapped by card_path first, and O_CLOEXEC
    // keeps the descriptor from leaking into programs started by exec.
    if (path == plat::fpga::kDevicePath) {
      return plat::fpga::open_device();
    }
    return ::open(plat::card_path(path).c_str(), O_RDWR | O_CLOEXEC);
  };
  env.request = [](int fd, unsigned req, void* arg) { return plat::fpga::request(fd, req, arg); };
  env.close_device = [](int fd) { plat::fpga::close_device(fd); };
  env.get_param = [](int id, int i1, int i2, int i3, char* value, std::uint8_t* status) {
    return istate_get_param(id, i1, i2, i3, value, status);
  };
  env.set_param = [](int id, int i1, int i2, int i3, const char* value, std::uint8_t* status) {
    return istate_set_param(id, i1, i2, i3, value, status);
  };
  env.daemon_status = [](std::uint32_t* status) { return dti_get_daemon_status(status); };
  env.write_file = [](const char* path, const void* data, std::size_t size) { dtisrv_writefile(1, path, data, size); };
  env.dump_cfg = [](std::uint8_t* image) { dtisrv_dump_dticfg_info(0, image); };
  return env;
}

}  // namespace dtisrv
