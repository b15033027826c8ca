#include "ipc/ipc_workers.hpp"

namespace korvane::ipc {

IpcWorkers::IpcWorkers(std::size_t threads) : pool_(threads), stores_(pool_.get_executor()) {}

IpcWorkers::~IpcWorkers() {
  // join(), not stop(): a store that was handed over is carried out.
  pool_.join();
}

}  // namespace korvane::ipc
