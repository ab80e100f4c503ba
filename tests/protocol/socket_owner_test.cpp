// Finding a TCP socket's user in the kernel's socket tables.
#include "socket_owner.h"

#include <arpa/inet.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {
// The kernel's column line, written at the top of every test table, so the readers must pass over
// it before the rows.
const char *const HEADER = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                           "retrnsmt   uid  timeout inode\n";

// Builds an IPv4 address with the port in network byte order; an ip that inet_pton rejects leaves
// the address zero.
sockaddr_in address(const char *ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Each test gets a fresh temporary folder for its tables, removed with everything in it
// afterwards; write puts the header and the given rows into a named file there.
class Tables : public ::testing::Test {
protected:
  std::string folder;
  std::string write(const char *name, const std::string &rows) {
    std::string path = folder + "/" + name;
    FILE *file = std::fopen(path.c_str(), "w");
    std::fputs(HEADER, file);
    std::fputs(rows.c_str(), file);
    std::fclose(file);
    return path;
  }
  void SetUp() override {
    char name[] = "/tmp/socket-owner-XXXXXX";
    folder = mkdtemp(name);
  }
  // The folder name is wrapped in single quotes for the shell.
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + folder + "'").c_str()), 0); }
};

// 127.0.0.1:9000 listened on by 1000; two relays' connections to it, one of user 1000 and
// one of 65534; a closed connection of 65534 in TIME_WAIT (shown as root's).
const char *const TCP =
    "   0: 0100007F:2328 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 11 1\n"
    "   1: 0100007F:A000 0100007F:2328 01 00000000:00000000 00:00000000 00000000  1000 0 12 1\n"
    "   2: 0100007F:A001 0100007F:2328 01 00000000:00000000 00:00000000 00000000 65534 0 13 1\n"
    "   3: 0100007F:A002 0100007F:2328 06 00000000:00000000 03:00000000 00000000     0 0 0 3\n"
    "   4: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000    42 0 14 1\n";
} // namespace

TEST_F(Tables, ConnectionsAreFoundByBothEnds) {
  std::string tcp = write("tcp", TCP);
  sockaddr_in server = address("127.0.0.1", 9000);
  struct Case {
    int port;
    long owner;
  };
  for (Case c : {Case{0xA000, 1000}, Case{0xA001, 65534}, Case{0xA002, -1}, Case{0xA003, -1}})
    EXPECT_EQ(tcpSocketOwner(address("127.0.0.1", c.port), server, tcp.c_str()), c.owner) << c.port;
  // The other way round is the server's end, which this table does not hold.
  EXPECT_EQ(tcpSocketOwner(server, address("127.0.0.1", 0xA000), tcp.c_str()), -1);
}

TEST_F(Tables, ListenersOnTheAddressOrOnEveryAddress) {
  std::string tcp = write("tcp", TCP);
  // A tcp6 listener on all addresses, port 0x1F91 (8081), also serves an IPv4 address.
  std::string tcp6 = write("tcp6", "   0: 00000000000000000000000000000000:1F91 "
                                   "00000000000000000000000000000000:0000 0A 00000000:00000000 "
                                   "00:00000000 00000000   77 0 15 1\n");
  std::string none = folder + "/missing";
  struct Case {
    const char *ip;
    int port;
    const std::string &table6;
    long owner;
  };
  for (const Case &c : {Case{"127.0.0.1", 9000, none, 1000}, Case{"127.0.0.1", 8080, none, 42},
                        Case{"127.0.0.2", 9000, none, -1}, Case{"127.0.0.1", 8081, tcp6, 77},
                        Case{"127.0.0.1", 8082, tcp6, -1}})
    EXPECT_EQ(tcpListenerOwner(address(c.ip, c.port), tcp.c_str(), c.table6.c_str()), c.owner)
        << c.ip << ":" << c.port;
  // With both table files missing there are no rows, so the answer is -1.
  EXPECT_EQ(tcpListenerOwner(address("127.0.0.1", 9000), none.c_str(), none.c_str()), -1);
}

// Without table paths both lookups read the running system's tables, where a loopback connection
// made by this process belongs to its own uid.
TEST(SocketOwner, OurOwnConnectionIsOurs) {
  int server = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose, and getsockname reads the chosen port back.
  sockaddr_in any = address("127.0.0.1", 0);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
  ASSERT_EQ(listen(server, 1), 0);
  sockaddr_in listening{};
  socklen_t size = sizeof listening;
  getsockname(server, reinterpret_cast<sockaddr *>(&listening), &size);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&listening), sizeof listening), 0);
  sockaddr_in local{};
  size = sizeof local;
  getsockname(client, reinterpret_cast<sockaddr *>(&local), &size);
  EXPECT_EQ(tcpSocketOwner(local, listening), static_cast<long>(getuid()));
  EXPECT_EQ(tcpListenerOwner(listening), static_cast<long>(getuid()));
  close(client);
  close(server);
}
