// Modbus peers for tests and benchmarks.
//
// LibmodbusServer: a Modbus slave built on libmodbus (TCP on loopback or RTU on a tty), run
// on a thread of its own, with a register and coil mapping the test fills and reads.
// ScriptedTcpPeer / ScriptedSerialPeer: our own responders for what no real peer does
// (replies in pieces, stray bytes, wrong slave, silence, lying byte counts).
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class LibmodbusServer {
 public:
  // Table sizes of the mapping (addresses 0 .. n-1 of each table).
  static constexpr int kBits = 512;
  static constexpr int kRegisters = 512;

  LibmodbusServer();
  ~LibmodbusServer();
  LibmodbusServer(const LibmodbusServer &) = delete;
  LibmodbusServer &operator=(const LibmodbusServer &) = delete;

  // Serves Modbus TCP on 127.0.0.1:port (0 picks a free port). False on failure.
  bool StartTcp(int port = 0);
  // Serves Modbus RTU as slave `slave` on a tty (19200 8N1 unless given).
  bool StartRtu(const std::string &device, int slave, int baud = 19200, char parity = 'N',
                int dataBits = 8, int stopBits = 1);
  // Stops serving and closes every connection (the mapping keeps its values).
  void Stop();
  bool Running() const { return thread_.joinable(); }
  int Port() const { return port_; }

  // Delay before each reply.
  void SetReplyDelayMs(int ms) { delayMs_ = ms; }

  void SetCoil(int a, bool v);
  void SetDiscreteInput(int a, bool v);
  void SetInputRegister(int a, uint16_t v);
  void SetHoldingRegister(int a, uint16_t v);
  bool Coil(int a);
  uint16_t HoldingRegister(int a);
  // Requests answered so far.
  int Served();

 private:
  void RunTcp(int listenFd);
  void RunRtu();
  void Answer(const uint8_t *query, int len);

  void *ctx_ = nullptr;      // modbus_t
  void *mapping_ = nullptr;  // modbus_mapping_t
  std::mutex mu_;
  std::thread thread_;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  int delayMs_ = 0;
  int served_ = 0;
};

// One piece of a scripted reply: bytes sent after a pause.
struct Piece {
  int delayMs = 0;
  std::vector<uint8_t> bytes;
};
// Given the request received, the pieces to send back (none: stay silent).
using Script = std::function<std::vector<Piece>(const std::vector<uint8_t> &request)>;

// A TCP responder on 127.0.0.1 (free port). Each request is read as one MBAP frame
// (header and the length it announces); the script then answers it. A piece with delayMs
// -1 closes the connection, -2 resets it (RST).
class ScriptedTcpPeer {
 public:
  explicit ScriptedTcpPeer(Script script);
  ~ScriptedTcpPeer();
  int Port() const { return port_; }
  int Requests();

 private:
  void Run();
  Script script_;
  int listenFd_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::mutex mu_;
  int requests_ = 0;
  std::thread thread_;
};

// A serial responder on a tty (the far end of a pty pair). A request is what arrives until
// 20 ms of silence; the script then answers it.
class ScriptedSerialPeer {
 public:
  ScriptedSerialPeer(const std::string &device, Script script);
  ~ScriptedSerialPeer();
  bool ok() const { return fd_ >= 0; }
  int Requests();
  // Pieces of replies written so far (counted under the lock the write holds, so a reader that
  // has the bytes sees the count once it asks).
  int PiecesSent();
  // Sends bytes at once (stray bytes outside any exchange).
  void SendNow(const std::vector<uint8_t> &bytes);

 private:
  void Run();
  Script script_;
  int fd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::mutex mu_;
  int requests_ = 0;
  int pieces_ = 0;
  std::thread thread_;
};

// Helpers for scripts.
uint16_t Crc16(const uint8_t *data, size_t n);
std::vector<uint8_t> WithCrc(std::vector<uint8_t> pdu);
// An ASCII frame (':' hex LRC CR LF) of the bytes.
std::vector<uint8_t> AsciiFrame(const std::vector<uint8_t> &bytes);

// Path of the pymodbus ASCII server script.
std::string PymodbusAsciiScript();
// Path of the pymodbus serial master script (pymodbus_client.py).
std::string PymodbusClientScript();

// The pymodbus serial slave script (arguments as the script takes them) as a child process,
// ready once it has printed its line "ready". Its output pipe stays open while it runs: the
// script may write that line in pieces, and a closed pipe would kill it.
class PymodbusSerialPeer {
 public:
  explicit PymodbusSerialPeer(std::vector<std::string> args);
  ~PymodbusSerialPeer();
  PymodbusSerialPeer(const PymodbusSerialPeer &) = delete;
  PymodbusSerialPeer &operator=(const PymodbusSerialPeer &) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
};

}  // namespace peers
