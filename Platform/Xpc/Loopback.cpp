#include "Platform/Xpc/Loopback.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "Platform/Xpc/Internal.h"

namespace platform::xpc {

struct LoopbackService::Impl {
    std::string name;
    std::shared_ptr<Listener> listener;
    std::atomic<bool> refuses{false};
    std::mutex mutex;
    // Set as the service ends: a link that comes after is refused.
    bool ended = false;
    bool needsStart = true;
    int starts = 0;
    int accepted = 0;
    std::function<void(Listener&)> startHandler;

    detail::ConnectResult connect() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return {-1, fmt::format("socketpair: {}", std::strerror(errno))};
        auto l = listener;
        l->impl_->queue->async([l, fd = fds[1]] { l->impl_->admit(*l, fd); });
        return {fds[0], {}};
    }
};

namespace {
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::weak_ptr<LoopbackService::Impl>, std::less<>>& registry() {
    // Never destroyed: connection queues look services up while the process ends.
    static auto* r = new std::map<std::string, std::weak_ptr<LoopbackService::Impl>, std::less<>>;
    return *r;
}
}  // namespace

std::optional<detail::ConnectResult> detail::connectToLoopback(const std::string& name) {
    std::shared_ptr<LoopbackService::Impl> service;
    {
        std::lock_guard lock(registryMutex());
        auto it = registry().find(name);
        if (it == registry().end()) return std::nullopt;
        service = it->second.lock();
    }
    if (!service) return std::nullopt;
    return service->connect();
}

LoopbackService::LoopbackService(std::string serviceName, ListenerOptions options) : impl_(std::make_shared<Impl>()) {
    detail::checkConnectionQueue(options);
    impl_->name = serviceName;
    auto listenerImpl = std::make_unique<Listener::Impl>();
    listenerImpl->name = serviceName;
    listenerImpl->options = std::move(options);
    // A client that found the service in the registry as it ended may bring its
    // link after the end (the listener outlives the service in that link's task):
    // the service's state is reached only while it lives, and an ended one refuses.
    std::weak_ptr<Impl> weak = impl_;
    listenerImpl->refusesAll = [weak] {
        auto self = weak.lock();
        if (!self) return true;
        std::lock_guard lock(self->mutex);
        return self->ended || self->refuses.load();
    };
    listenerImpl->beforeAdmit = [weak] {
        auto self = weak.lock();
        if (!self) return;
        std::function<void(Listener&)> handler;
        {
            std::lock_guard lock(self->mutex);
            if (self->ended) return;
            ++self->accepted;
            if (!self->needsStart) return;
            self->needsStart = false;
            ++self->starts;
            handler = self->startHandler;
        }
        if (handler) handler(*self->listener);
    };
    impl_->listener = std::shared_ptr<Listener>(new Listener(std::move(listenerImpl)));
    impl_->listener->resume();
    std::lock_guard lock(registryMutex());
    auto [it, added] = registry().emplace(serviceName, impl_);
    if (!added) {
        if (!it->second.expired())
            throw std::logic_error(fmt::format("loopback service {} exists already", serviceName));
        it->second = impl_;
    }
}

LoopbackService::~LoopbackService() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->ended = true;
    }
    {
        std::lock_guard lock(registryMutex());
        auto it = registry().find(impl_->name);
        if (it != registry().end() && it->second.lock() == impl_) registry().erase(it);
    }
    // Wait for admissions in flight, so that none runs a start handler that
    // refers to what the test is tearing down.
    impl_->listener->queue()->sync([] {});
    impl_->listener->invalidate();
    killPeer();
}

Listener& LoopbackService::listener() { return *impl_->listener; }

void LoopbackService::setStartHandler(std::function<void(Listener&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->startHandler = std::move(handler);
}

void LoopbackService::killPeer() {
    std::vector<std::shared_ptr<Connection>> connections;
    {
        auto& l = *impl_->listener->impl_;
        std::lock_guard lock(l.mutex);
        connections.swap(l.accepted);
    }
    {
        std::lock_guard lock(impl_->mutex);
        impl_->needsStart = true;
    }
    for (auto& c : connections) detail::abortLink(*c);
}

void LoopbackService::setRefusesConnections(bool refuses) { impl_->refuses = refuses; }

int LoopbackService::starts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->starts;
}

int LoopbackService::acceptedConnections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

}  // namespace platform::xpc
