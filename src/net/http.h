#pragma once
// Boost.Asio and Boost.Beast under short names. Asio 1.74's awaitable.hpp
// uses std::exchange without including <utility>, so it comes first.
#include <utility>

#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace bexlo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

template <class T>
using Task = boost::asio::awaitable<T>;

// Beast 1.74 speaks boost::string_view.
inline beast::string_view to_beast(std::string_view text) { return {text.data(), text.size()}; }
inline std::string_view to_std(beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace bexlo::net
