#include "ipc/ipc_workers.hpp"

namespace korvane::ipc {

IpcWorkers::IpcWorkers(std::size_t threads) : pool_(threads), stores_(pool_.get_executor()) {}

IpcWorkers::~IpcWorkers() {
  join();
}

void IpcWorkers::join() {
  // join(), not stop(): a store that was handed over is carried out.
  pool_.join();
}

}  // namespace korvane::ipc
