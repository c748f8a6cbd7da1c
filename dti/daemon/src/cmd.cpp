// The bench side of dtisrv: the test commands -1 to -8 and the DTI FPGA image download.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dtisrv/daemon.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/sha256.h"

namespace dtisrv {
namespace {

// The image goes to the driver only when it has a plausible size and matches the SHA-256
// digest in "<file>.sha256" beside it ("sha256sum" output): the driver loads whatever it gets
// into the FPGA.
constexpr std::size_t kImageMin = 1;
// This bound is used twice: on the size that stat gives before the buffer is allocated, and again
// inside read_card_file on the opened file.
constexpr std::size_t kImageMax = 16 * 1024 * 1024;
// Room beyond the image in the request buffer: 12 bytes of header in front of it and 64 zero bytes
// behind it. A 1000-byte image gets a 1076-byte buffer and lies at offsets 12 to 1011.
constexpr std::size_t kDownloadSpare = 76;
constexpr const char* kDigestSuffix = ".sha256";

std::string dotted(std::uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return text;
}

// A whole card file, or nullopt.
bool read_card_file(const std::string& path, std::vector<std::uint8_t>& out, std::size_t max) {
  plat::UniqueFd fd(::open(plat::card_path(path).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // The descriptor is tested before fstat uses it. Only a regular file of at most max bytes goes
  // on, which bounds the resize below.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max) {
    return false;
  }
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  // A read error or an early end of file also lands here and still returns true, with out cut to
  // the bytes that came. A caller that needs the whole file has to compare sizes, as
  // dti_download_fpga does.
  out.resize(got);
  return true;
}

}  // namespace

// Returns 1 once the image has been handed to the driver by request 100, and 0 when any check
// before that stops it. The result of the request itself is not looked at. With force set, request
// 103 is skipped, so an image is downloaded even over a loaded one.
int Dtisrv::dti_download_fpga(bool force) {
  log("v1.2: DTI FPGA download: %s", cfg_.fpgafile.c_str());
  if (cfg_.fpgafile.empty() || ::access(plat::card_path(cfg_.fpgafile).c_str(), F_OK) != 0) {
    log("dti_download_fpga fpgafile (%s) error", cfg_.fpgafile.c_str());
    return 0;
  }
  if (!open_devices()) {
    return 0;
  }
  if (!force) {
    // Starts at 0 because the request's result is dropped: if nothing is written here, the
    // download goes on as for an FPGA that is not loaded.
    std::uint32_t state = 0;
    (void)fpga(103, &state);
    if (state != 0) {
      log("FPGA_DTI_DOWNLOAD_STATE=1");
      return 0;
    }
  }
  // dti_download_fpga_file
  const std::string& path = cfg_.fpgafile;
  log("v1.8.8 DTI FPGA download: %s", path.c_str());
  struct stat st {};
  if (::stat(plat::card_path(path).c_str(), &st) != 0) {
    log("Unable to open file %s", path.c_str());
    return 0;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size < kImageMin || size > kImageMax) {
    log("DTI FPGA file %s refused: size %zu outside %zu..%zu", path.c_str(), size, kImageMin, kImageMax);
    return 0;
  }
  std::vector<std::uint8_t> buffer(size + kDownloadSpare, 0);
  std::vector<std::uint8_t> image;
  if (!read_card_file(path, image, kImageMax)) {
    log("Unable to open file %s", path.c_str());
    return 0;
  }
  // The buffer was sized from the earlier stat, while the image comes from a separate open. If the
  // file changed in between, or the read stopped early, the copy below would not fit the buffer or
  // the length word would be wrong.
  if (image.size() != size) {
    log("DTI FPGA file size mismatch (%d != %d)", static_cast<int>(image.size()), static_cast<int>(size));
    return 0;
  }
  std::vector<std::uint8_t> digest_text;
  std::optional<plat::Sha256::Digest> want;
  // A missing or oversized digest file leaves want empty, which the next check refuses just like a
  // digest that differs.
  if (read_card_file(path + kDigestSuffix, digest_text, 4096)) {
    want = plat::parse_digest_text(
        std::string_view(reinterpret_cast<const char*>(digest_text.data()), digest_text.size()));
  }
  // The digest is computed over the bytes in memory, the same ones that are copied into the
  // request, so a later change of the file on disk cannot slip past the check. want is tested
  // first because an empty optional must not be dereferenced.
  if (!want || *want != plat::Sha256::of(image)) {
    log("DTI FPGA file %s refused: no matching SHA-256 digest in %s%s", path.c_str(), path.c_str(), kDigestSuffix);
    print("DTI FPGA file %s refused: no matching SHA-256 digest\n", path.c_str());
    return 0;
  }
  // Request layout: the length at 0, two fixed words at 4 and 8, then the image from 12. put_be32
  // writes the words in big-endian order whatever the host's own order is.
  std::memcpy(buffer.data() + 12, image.data(), image.size());
  plat::put_be32(buffer.data(), static_cast<std::uint32_t>(size));
  plat::put_be32(buffer.data() + 4, 2);
  plat::put_be32(buffer.data() + 8, 30);
  (void)fpga(100, buffer.data());
  log("DTI FPGA download ended %s", path.c_str());
  log("dti FPGA download ended %s", path.c_str());
  return 1;
}

namespace {

// The test commands' own helpers over one Dtisrv.
struct Bench {
  // Both are references to the live daemon object and its configuration, so values set by a test
  // stay in the configuration after the test has ended.
  Dtisrv& s;
  DtisrvCfg& c;
  int next_char() { return std::fgetc(s.env().in); }

  // A number typed on standard input (decimal or hexadecimal), up to the line end.
  std::uint32_t ask(const char* prompt, bool hex) {
    s.print("%s", prompt);
    char line[64] = {};
    // End of input counts as 0, and so does a line without a number. The number goes through
    // unsigned long and is cut to 32 bits, so a typed -1 gives 0xFFFFFFFF, which the leap second
    // prompt turns back into -1.
    if (std::fgets(line, sizeof line, s.env().in) == nullptr) {
      return 0;
    }
    return static_cast<std::uint32_t>(std::strtoul(line, nullptr, hex ? 16 : 10));
  }

  // Waits for one tick, and on kTargetExp for 110 ms more. The flag decides only whether that
  // extra wait is printed, not whether it happens.
  void tick(bool say_usleep) {
    s.wait_tick();
    if (c.target == kTargetExp) {
      if (say_usleep) {
        s.print("usleep(110*1000)\n");
      }
      plat::sleep_ms(110);
    }
  }

  // Sends one set-all block with fixed, recognisable values to each output port. The time and
  // server fields go through the shared configuration, from which dti_output_set_all builds the
  // block; the path is filled in by hand here instead of by dti_output_prepare_path.
  void test_set_all() {
    if (c.fd == -1) {
      s.log("DTISRV: cannot open device /dev/fpga");
      return;
    }
    c.timesettingmode = 3;
    c.todvalid = 1;
    c.todmessagemode = 0;
    c.gpssec = 320170;
    c.leapseconds = 97;
    // Keeps the low three bits and sets the upper five to 0x68 (0x60 from the 3, 0x08 from the 1).
    // A type of 0x02 becomes 0x6A.
    c.serverdevicetype = static_cast<std::uint8_t>((c.serverdevicetype & 0x07) | (3 << 5) | (1 << 3));
    c.serverstatusflag |= 0x08 | 0x20 | 0x40;
    // kTargetImc has a single output port, number 0; other targets have ports 0 and 1.
    const std::uint32_t ports = c.target == kTargetImc ? 1 : 2;
    for (std::uint32_t p = 0; p < ports; ++p) {
      OutputPort port;
      port.port = p;
      // dti_output_set_test_trace
      port.path.rootIpFour = c.ipv4;
      port.path.myIpFour = c.ipv4;
      port.path.rootPortNumber = 23;
      port.path.rootVersion = 0;
      port.path.myPortNumber = 45;
      port.path.myVersion = 0;
      port.path.hopCount = 78;
      port.path.rootPriority = 125;
      (void)s.dti_output_set_all(port);
    }
  }

  void test_get_all() {
    const std::uint32_t ports = c.target == kTargetImc ? 1 : 2;
    for (std::uint32_t p = 0; p < ports; ++p) {
      OutputGetAll g;
      g.port = p;
      (void)s.dti_output_get_all(g);
      // The answer was decoded into g, so it is encoded again into a raw block for dump_getall.
      // What is printed is therefore the re-encoded form of the fields.
      std::array<std::uint8_t, kOutputGetAllSize> blk{};
      encode_output_getall(g, blk);
      s.dump_getall(blk);
    }
  }

  void input_dump(const InputGetAll& r) {
    // The first time-of-day byte packs three fields, which the helpers below take apart. The next
    // four bytes are the GPS seconds, printed one by one, and byte 5 is the leap seconds.
    const std::uint8_t f = r.tod[0];
    s.print("timesettingmode=0x%x\n", tod_time_setting_mode(f));
    s.print("todvalid=0x%x\n", tod_valid_bits(f));
    s.print("todmessagemode=0x%x\n", tod_message_mode(f));
    for (int i = 0; i < 4; ++i) {
      s.print("gpssec[%d]=0x%x\n", i, r.tod[1 + static_cast<std::size_t>(i)]);
    }
    s.print("leapseconds=%d\n", r.tod[5]);
    s.print("rootipv4=%s (0x%x)\n", dotted(r.path.rootIpFour).c_str(), r.path.rootIpFour);
    s.print("rootport=%d\n", static_cast<int>(r.path.rootPortNumber));
    s.print("rootver=%d\n", static_cast<int>(r.path.rootVersion));
    s.print("myIpFour=%s (0x%x)\n", dotted(r.path.myIpFour).c_str(), r.path.myIpFour);
    s.print("myipport=%d\n", static_cast<int>(r.path.myPortNumber));
    s.print("myipver=%d\n", static_cast<int>(r.path.myVersion));
    s.print("hopcount=0x%x\n", r.path.hopCount);
    s.print("priority=%d\n", r.path.rootPriority);
    s.print("serverdevtype=0x%x\n", r.serverdevtype);
    s.print("serverstatusflag=0x%x\n", r.serverstatusflag);
    s.print("clientportstatus=0x%x\n", r.clientportstatus);
  }

  void input_test_get_all() {
    for (std::uint32_t p = 0; p < 2; ++p) {
      // A fresh record for each port, so a request that fills nothing cannot show the values of
      // the port before it.
      InputGetAll r;
      (void)s.dti_input_get_all(p, r);
      s.print(p == 0 ? "Input port #0:\n" : "\nInput port #1:\n");
      input_dump(r);
    }
  }

  void setall_interactive() {
    c.todmessagemode = 0;
    s.print("\n");
    OutputPort port;
    // The mask keeps the port within 0 and 1 whatever is typed: 3 selects port 1. The todvalid
    // answer is masked in the same way, so 2 becomes 0.
    port.port = ask("Enter outport #(0 or 1)>", false) & 1;
    port.led = ask("Enter led (0=red, 1=green, 2=yellow, 3=off)>", false);
    c.gpssec = ask("Enter gps second>", false);
    c.leapseconds = static_cast<std::int32_t>(ask("Enter leap second>", false));
    c.timesettingmode =
        static_cast<std::uint8_t>(ask("Enter time setting mode (0=default, 1=user, 2=NTP, 3=GPS)>", false));
    c.todvalid = static_cast<std::uint8_t>(ask("Enter todvalid (0 or 1)>", false) & 1);
    c.serverdevicetype = static_cast<std::uint8_t>(ask("Enter server device type in hex>", true));
    c.serverstatusflag = static_cast<std::uint8_t>(ask("Enter server statuss in hex>", true));
    const auto prio = static_cast<std::uint8_t>(ask("Enter root priority>", false));
    // One typed priority goes to both ports, and it is stored before dti_output_prepare_path runs.
    c.rootpriority = {prio, prio};
    s.dti_output_prepare_path(port);
    // Set after the path has been prepared, so that the typed hop count is the one that is sent.
    port.path.hopCount = ask("Enter hop count in hex>", true);
    (void)s.dti_output_set_all(port);
  }

  // A hexadecimal number typed after a command letter (spaces before it skipped).
  std::uint32_t read_hex(int& ch) {
    // Leaves in ch the first character that is not part of the number, already taken from the
    // stream. The caller must handle it, or a line end would be lost. Without any digit the value
    // is 0.
    ch = next_char();
    while (ch == ' ' || ch == '\t') {
      ch = next_char();
    }
    std::uint32_t v = 0;
    while (ch != EOF && std::isxdigit(ch) != 0) {
      // Shifts the value one hexadecimal digit left and adds the new one: "1F" gives 1, then 1 *
      // 16 + 15 = 31. Beyond eight digits only the low 32 bits remain.
      v = v * 16 + static_cast<std::uint32_t>(std::isdigit(ch) != 0 ? ch - '0' : std::tolower(ch) - 'a' + 10);
      ch = next_char();
    }
    return v;
  }

  void fpga_test_help() {
    s.print("Select from following:\n");
    s.print("\tr <offset>         -- read fpga\n");
    s.print("\tw <offset> <value> -- write fpga\n");
    s.print("\tx                  -- exit\n");
    s.print("\th                -- print this list\n");
  }

  void fpga_test() {
    fpga_test_help();
    s.print("> ");
    int ch = next_char();
    while (ch != EOF) {
      // Stays 0 for commands without a number. After r or w it holds the character that ended the
      // last number, which may be EOF.
      int after = 0;
      switch (ch) {
        case 'r':
        case 'R': {
          struct {
            // The driver reads the offset from this pair and puts the register's value into the
            // second word.
            std::uint32_t offset;
            std::uint32_t value;
          } a{read_hex(after), 0};
          (void)s.fpga(104, &a);
          s.print("FPGA READ: offset=0x%X, value=0x%02X\n", a.offset, a.value);
          break;
        }
        case 'w':
        case 'W': {
          // Read in a statement of its own, before the value: both come from the same stream. For
          // "w 20 5" this call also takes the space after 20, and the next one begins at the 5.
          const std::uint32_t offset = read_hex(after);
          struct {
            std::uint32_t offset;
            std::uint32_t value;
          } a{offset, read_hex(after)};
          (void)s.fpga(105, &a);
          s.print("FPGA WRITE: offset=0x%X, value=0x%02X\n", a.offset, a.value);
          break;
        }
        case 'h':
        case 'H':
          fpga_test_help();
          break;
        case 'x':
        case 'X':
          return;
        case '\n':
          s.print("> ");
          break;
        default:
          break;
      }
      // A number's reading stops at the character after it; that one counts too.
      ch = after != 0 ? after : next_char();
    }
  }
};

// Returns 0 both for a missing argument and for a typed 0; present tells them apart. Tests 1 and 7
// treat the two alike and run once, while tests 4 and 6 insist on the argument.
int number_arg(const std::vector<std::string>& args, std::size_t i, bool& present, bool hex = false) {
  present = args.size() > i;
  if (!present) {
    return 0;
  }
  return static_cast<int>(std::strtoul(args[i].c_str(), nullptr, hex ? 16 : 10));
}

}  // namespace

int Dtisrv::dti_cmd(const std::vector<std::string>& args) {
  // The 2 stands for the program name and the test option, which are not in args: "dtisrv -4 3 0"
  // has two args and prints argc=4.
  print("dti_cmd, argc=%d, test=0x%x\n", static_cast<int>(args.size()) + 2, cfg_.test);
  if (!open_devices(true)) {
    return 0;
  }
  if (!cfg_.oneppsdevname.empty()) {
    print("oneppsfd=%d\n", cfg_.oneppsfd);
  }
  Bench b{*this, cfg_};
  bool have = false;
  switch (cfg_.test) {
    case 1: {
      print("dti_cmd_enable_setall_loop, fpga_fd=%d:\n", cfg_.fd);
      const int n = number_arg(args, 0, have);
      if (n != 0) {
        print("Test started, press ctrl-c to exit at any time!\n");
        int count = 0;
        // Runs until the configuration says stop. Each round waits for its tick first, so at most
        // one set of blocks goes out per tick.
        while (cfg_.running()) {
          b.tick(true);
          b.test_set_all();
          print("#%d\n", ++count);
        }
        print("output setall loop test ended\n");
      } else {
        b.tick(false);
        b.test_set_all();
      }
      break;
    }
    case 2:
      b.test_get_all();
      break;
    case 3:
      b.setall_interactive();
      break;
    case 4: {
      print("dti_cmd_enable_getall_loop\n");
      bool have_delay = false;
      const int count = number_arg(args, 0, have);
      const int delay = number_arg(args, 1, have_delay);
      if (!have || !have_delay) {
        print("missing loop counter/delay, syntax: dtisrv -4 loopcount delayinseconds\n");
        break;
      }
      print("loop=%d, delay=%d\n", count, delay);
      for (int i = 0; i < count && cfg_.running(); ++i) {
        print("\n");
        b.test_get_all();
        if (delay != 0) {
          // Widened before the multiplication, since a delay above 2147483 seconds would overflow
          // an int once in milliseconds.
          plat::sleep_ms(static_cast<std::int64_t>(delay) * 1000);
        }
      }
      break;
    }
    case 5:
      if (!args.empty()) {
        // Replaces the configured image path, cut to 127 characters. Without an argument the
        // configured file is downloaded.
        cfg_.fpgafile = args[0].substr(0, 127);
      }
      (void)dti_download_fpga(true);
      break;
    case 6: {
      print("dti_cmd_enable_fpga_driver_dbg\n");
      std::uint32_t flag = static_cast<std::uint32_t>(number_arg(args, 0, have, true));
      if (!have) {
        print("missing debugflag, syntax: dtisrv -6 hexdbgflag\n");
        break;
      }
      print("hexdbgflag=0x%x\n", flag);
      plat::sleep_ms(1000);
      // Pushes the printed text out before the driver is called, instead of leaving it in the
      // stdio buffer.
      std::fflush(env_.out);
      (void)fpga(110, &flag);
      break;
    }
    case 7: {
      print("dti_cmd_input_getall_loop:\n");
      const int n = number_arg(args, 0, have);
      if (n != 0) {
        print("Test started, press ctrl-c to exit at any time!\n");
        int count = 0;
        while (cfg_.running()) {
          b.tick(false);
          print("\n\n");
          print("----#%d:------------------\n", ++count);
          b.input_test_get_all();
        }
        print("input getall loop test ended\n");
      } else {
        b.tick(true);
        b.input_test_get_all();
      }
      break;
    }
    case 8:
      b.fpga_test();
      break;
    default:
      break;
  }
  // Every test ends here, also after a usage message or a refused download, so the devices are
  // closed and the result is 1. The result 0 means only that the devices could not be opened.
  close_devices();
  return 1;
}

}  // namespace dtisrv
