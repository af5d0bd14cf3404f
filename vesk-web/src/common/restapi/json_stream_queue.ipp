// Template bodies of the bounded queue in json_stream.h.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error/error.h"

namespace vesk::common::restapi::json_stream {

template <class T>
QueueSender<T>::~QueueSender() {
    if (!s_ || --s_->senders > 0) return;
    // The end marker may have to wait for room; the receiver, or the drain
    // that replaces it, takes it.
    boost::asio::co_spawn(
        s_->ex,
        [s = s_]() -> web::Task<void> {
            co_await s->ch.async_send(boost::system::error_code{}, std::optional<T>{},
                                      boost::asio::as_tuple(boost::asio::use_awaitable));
        },
        boost::asio::detached);
}

template <class T>
web::Task<void> QueueSender<T>::send(T value) {
    if (s_->receiver_gone) throw Error("receiver is gone");
    auto [ec] =
        co_await s_->ch.async_send(boost::system::error_code{}, std::optional<T>(std::move(value)),
                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
}

template <class T>
web::Task<void> QueueSender<T>::asked() {
    if (s_->receiver_gone) throw Error("receiver is gone");
    co_await s_->asks.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (s_->receiver_gone) throw Error("receiver is gone");
}

template <class T>
web::Task<std::optional<T>> QueueReceiver<T>::receive() {
    if (ended_ || !s_ || s_->receiver_gone) co_return std::nullopt;
    // One ask at most waits: a sender that waits for it makes one item.
    if (!s_->ch.ready()) s_->asks.try_send(boost::system::error_code{});
    auto [ec, value] =
        co_await s_->ch.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    if (!value) ended_ = true;
    co_return value;
}

template <class T>
void QueueReceiver<T>::close() {
    if (!s_ || s_->receiver_gone.exchange(true)) return;
    if (ended_) return;
    // A sender waiting to be asked sees that nobody will.
    s_->asks.try_send(boost::system::error_code{});
    // Senders that passed their check before we left may be waiting for room:
    // take items until the end marker, so none of them waits for ever.
    boost::asio::co_spawn(
        s_->ex,
        [s = s_]() -> web::Task<void> {
            for (;;) {
                auto [ec, value] =
                    co_await s->ch.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
                if (ec || !value) co_return;
            }
        },
        boost::asio::detached);
}

}  // namespace vesk::common::restapi::json_stream
