// Inputs of the service's blocking jobs.
//
// A job handed to JobGate::run crosses coroutine calls by value, and g++ 12
// may relocate such a by-value closure with a plain memory copy; members that
// point into themselves (short strings, sets, JSON values) then break. So a
// job captures only shared pointers and plain numbers: `hold` moves its
// inputs behind one.
#pragma once

#include <memory>
#include <utility>

namespace sorvane::service::detail {

template <class T>
std::shared_ptr<const T> hold(T value) {
  return std::make_shared<const T>(std::move(value));
}

}  // namespace sorvane::service::detail
