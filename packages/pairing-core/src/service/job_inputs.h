// Inputs of the service's blocking jobs.
//
// g++ 12 mishandles a closure with captures that is made inside a coroutine
// and then handed, by value, down a chain of coroutine calls (JobGate::run):
// the captured objects are destroyed twice. So every job of the service is
// made by a plain function outside any coroutine, and captures only shared
// pointers and plain numbers (`hold` moves an input behind one), which also
// keeps it cheap to move between threads.
#pragma once

#include <memory>
#include <utility>

namespace sorvane::service::detail {

template <class T>
std::shared_ptr<const T> hold(T value) {
  return std::make_shared<const T>(std::move(value));
}

}  // namespace sorvane::service::detail
