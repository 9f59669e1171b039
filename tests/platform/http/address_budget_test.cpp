#include "platform/http/address_budget.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/http/client_socket.h"

namespace acesso {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::uint32_t kA = 0xC0000201;  // 192.0.2.1
constexpr std::uint32_t kB = 0xC0000202;

TEST(AddressBudget, EachAddressHasItsOwnBudgetAndASlotGivesItsPlaceBackOnce) {
  AddressBudget budget(2);
  std::optional<AddressSlot> a1 = budget.TryTake(kA);
  std::optional<AddressSlot> a2 = budget.TryTake(kA);
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(budget.TryTake(kA));
  EXPECT_EQ(budget.Live(kA), 2u);
  std::optional<AddressSlot> b1 = budget.TryTake(kB);
  ASSERT_TRUE(b1);
  EXPECT_EQ(budget.Live(kB), 1u);

  // A moved slot carries the place: the moved-from one gives back nothing.
  AddressSlot moved = std::move(*a1);
  a1.reset();
  EXPECT_EQ(budget.Live(kA), 2u);
  EXPECT_TRUE(moved.Held());
  moved.Release();
  moved.Release();
  EXPECT_FALSE(moved.Held());
  EXPECT_EQ(budget.Live(kA), 1u);
  EXPECT_TRUE(budget.TryTake(kA));  // taken and given back at once
  EXPECT_EQ(budget.Live(kA), 1u);

  // Assigning over a held slot gives back that slot's own place first.
  *a2 = std::move(*b1);
  EXPECT_EQ(budget.Live(kA), 0u);
  EXPECT_EQ(budget.Live(kB), 1u);
  b1.reset();
  EXPECT_EQ(budget.Live(kB), 1u);
  a2.reset();
  EXPECT_EQ(budget.Live(kB), 0u);
  EXPECT_FALSE(AddressSlot().Held());
}

TEST(ClientSocket, ItsPlaceIsGivenBackWhenItsSocketIsClosedByWhoeverHoldsIt) {
  asio::io_context io;
  AddressBudget budget(4);
  const tcp::endpoint peer(asio::ip::address_v4(kA), 50'000);
  auto open_socket = [&] {
    tcp::socket socket(io);
    socket.open(tcp::v4());
    return socket;
  };

  std::optional<ClientSocket> accepted;
  accepted.emplace(open_socket(), peer, std::move(*budget.TryTake(kA)));
  EXPECT_TRUE(accepted->Counted());
  EXPECT_EQ(accepted->Peer(), peer);
  // Handed on, as to a thread that answers later: the old holder's end frees nothing.
  ClientSocket later = std::move(*accepted);
  accepted.reset();
  EXPECT_EQ(budget.Live(kA), 1u);
  EXPECT_TRUE(later.socket().is_open());
  later.Close();
  EXPECT_FALSE(later.socket().is_open());
  EXPECT_EQ(budget.Live(kA), 0u);
  later.Close();
  EXPECT_EQ(budget.Live(kA), 0u);

  // Assigned over, a connection is closed and its place freed; destroyed, likewise.
  {
    ClientSocket first(open_socket(), peer, std::move(*budget.TryTake(kA)));
    ClientSocket second(open_socket(), peer, std::move(*budget.TryTake(kA)));
    EXPECT_EQ(budget.Live(kA), 2u);
    first = std::move(second);
    EXPECT_EQ(budget.Live(kA), 1u);
    EXPECT_TRUE(first.socket().is_open());
  }
  EXPECT_EQ(budget.Live(kA), 0u);

  // An uncounted peer (a trusted proxy) holds an empty slot.
  ClientSocket proxied(open_socket(), peer, AddressSlot{});
  EXPECT_FALSE(proxied.Counted());
  proxied.Close();
  EXPECT_EQ(budget.Live(kA), 0u);
}

}  // namespace
}  // namespace acesso
