#pragma once
// A libnftnl object freed with its scope.

namespace hm {

template <class Object, void (*Free)(const Object*)>
struct Owned {
  Object* ptr;
  explicit Owned(Object* p) : ptr(p) {}
  ~Owned() { Free(ptr); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

}  // namespace hm
