// The window object: construction, teardown, reference counting.
#include "updater/updater_window.h"

// STUB: to be written.
UpdaterWindow::UpdaterWindow(std::shared_ptr<grpc::Channel>, std::shared_ptr<grpc::Channel>, std::shared_ptr<grpc::Channel>, std::shared_ptr<grpc::Channel>) {}
UpdaterWindow::~UpdaterWindow() {}
long UpdaterWindow::AddRef() { return ++_refCount; }
long UpdaterWindow::Release() { return --_refCount; }
void UpdaterWindow::StartWorker() {}
void UpdaterWindow::_closeOpenArchives() {}
