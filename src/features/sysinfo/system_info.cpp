/*
 * Assembles the system record from one section per subject. readSystemInfo asks each section in
 * turn, and a section whose reading fails is left out instead of failing the whole answer; cpu and
 * system are always present, but may lack single keys. The CPU percentage alone needs memory
 * between calls, which CpuShare keeps under its own lock.
 */
#include "features/sysinfo/system_info.h"

#include <fmt/format.h>

#include <map>
#include <string>

#include "features/sysinfo/disk_list.h"
#include "features/sysinfo/process_list.h"
#include "platform/os.h"
#include "platform/path_text.h"

namespace vq::features::sysinfo {

CpuShare::CpuShare() {
  // A failed first reading leaves prev_ empty, and the first next() that can read then only sets
  // the starting point.
  if (auto t = platform::readCpuTimes()) prev_ = *t;
}

std::optional<double> CpuShare::next() {
  // Reading and exchange happen under one lock, so concurrent callers measure consecutive
  // intervals and never put an older reading over a newer one.
  std::lock_guard lock(mu_);
  auto now = platform::readCpuTimes();
  if (!now) return std::nullopt;
  // The new reading is kept even when no share comes out below, so the next call starts from it. A
  // failed reading above leaves the previous one in place.
  auto before = std::exchange(prev_, *now);
  // Also keeps the division below from having a zero or negative divisor.
  if (!before || now->total <= before->total) return std::nullopt;
  double busy = std::max(0.0, now->busy - before->busy);
  // If total grew by 200 and busy by 50, the share is 25.0. A busy counter that went down counts
  // as 0, and the result is capped at 100.
  return std::min(100.0, roundOne(busy * 100 / (now->total - before->total)));
}

namespace {

// Keys go in sorted order, the order every other answer's keys come in.

json::Value cpuSection(CpuShare& share) {
  json::Value cpu = json::Value::object();
  cpu["cores"] = platform::availableProcessors();
  auto model = platform::readCpuModel();
  if (model) cpu["mhz"] = roundOne(model->mhz);
  if (model) cpu["model"] = model->model;
  // The key is absent, not 0, when there is no interval to measure, so a page can tell unknown
  // from idle.
  if (auto percent = share.next()) cpu["percent"] = *percent;
  return cpu;
}

std::optional<json::Value> memorySection() {
  auto m = platform::readMemory();
  if (!m) return std::nullopt;
  return json::Value{{"available", m->available},
                     {"percent", usedPercent(m->used, m->total)},
                     {"total", m->total},
                     {"used", m->used}};
}

std::optional<json::Value> swapSection() {
  auto s = platform::readSwap();
  // A host whose swap total is 0 still gets a section, with percent 0 from usedPercent.
  if (!s) return std::nullopt;
  return json::Value{
      {"percent", usedPercent(s->used, s->total)}, {"total", s->total}, {"used", s->used}};
}

std::optional<json::Value> diskSection(const std::filesystem::path& root) {
  auto u = platform::readSpaceUsage(root);
  if (!u) return std::nullopt;
  return json::Value{{"free", u->free},
                     {"path", platform::pathToUtf8(root)},
                     {"percent", diskPercent(*u)},
                     {"total", u->total},
                     {"used", u->used}};
}

std::optional<json::Value> networkSection() {
  auto n = platform::readNetworkTotals();
  if (!n) return std::nullopt;
  // The counters are summed by the reader for the machine as a whole: one set.
  return json::Value{{"bytesRecv", n->bytesRecv},
                     {"bytesSent", n->bytesSent},
                     {"interfaces", 1},
                     {"packetsRecv", n->packetsRecv},
                     {"packetsSent", n->packetsSent}};
}

std::optional<json::Value> loadSection() {
  auto l = platform::readLoadAverages();
  if (!l) return std::nullopt;
  // Sorted as text, load15 comes before load5.
  return json::Value{{"load1", l->load1}, {"load15", l->load15}, {"load5", l->load5}};
}

json::Value systemSection() {
  // The map does the sorting, so the assignments below can stand in any order and the host's keys
  // can be missing.
  std::map<std::string, json::Value> sorted;
  // __VERSION__ is a string literal of the compiler, joined to the prefix at compile time.
  sorted["runtimeVersion"] = "GCC " __VERSION__;
  sorted["arch"] = fmt::format("{}/{}", platform::osName(), platform::archName());
  if (auto h = platform::readHost()) {
    sorted["hostname"] = h->hostname;
    sorted["os"] = h->os;
    sorted["platform"] = h->platform;
    sorted["platformVersion"] = h->platformVersion;
    sorted["kernelVersion"] = h->kernelVersion;
    sorted["uptime"] = h->uptime;
    sorted["procs"] = h->procs;
  }
  auto alloc = platform::readAllocator();
  sorted["panelResident"] = alloc.resident;
  sorted["panelAllocWhole"] = alloc.allocatorWhole;
  sorted["panelAlloc"] = alloc.allocated;
  sorted["panelSys"] = alloc.system;
  json::Value out = json::Value::object();
  // The values are moved out; sorted is not read again.
  for (auto& [k, v] : sorted) out[k] = std::move(v);
  return out;
}

}  // namespace

json::Value readSystemInfo(const std::filesystem::path& root, CpuShare& cpu) {
  json::Value sys = json::objectWithRoom(7);
  sys["cpu"] = cpuSection(cpu);
  // An absent key tells the page that the figure could not be read.
  if (auto v = memorySection()) sys["memory"] = std::move(*v);
  if (auto v = swapSection()) sys["swap"] = std::move(*v);
  if (auto v = diskSection(root)) sys["disk"] = std::move(*v);
  if (auto v = networkSection()) sys["network"] = std::move(*v);
  if (auto v = loadSection()) sys["load"] = std::move(*v);
  sys["system"] = systemSection();
  return sys;
}

}  // namespace vq::features::sysinfo
