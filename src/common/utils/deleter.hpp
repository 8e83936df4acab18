#pragma once
// Makes a unique_ptr own a C handle: std::unique_ptr<T, Deleter<free_fn>>.
namespace nv::common::utils {

template <auto Fn>
struct Deleter {
    void operator()(auto* p) const noexcept { Fn(p); }
};

}  // namespace nv::common::utils
