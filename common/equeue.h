// Element queue: the connection list of every TCP server. A doubly linked
// list of fixed-size heap blocks, one per accepted connection; all queues
// share the lock mx_NET_Queue, taken inside each operation and never across
// a walk. A queue is walked by its own server thread only; elements pass
// between queues (a hand-over list read by another thread) only through
// queue_move_elem and queue_take_all.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// One connection costs one heap block of this size, whatever its owner.
constexpr size_t CONNECTION_ELEMENT_SIZE = 1608;

// The owner area starts pointer-aligned, so owners may keep pointers there.
// On the 32-bit board the fixed fields take 36 bytes and the owner area the
// remaining 1,572; on a 64-bit host the links are 8 bytes each and the area
// starts at 48, leaving 1,560. Owners must fit the smaller figure they build on.
constexpr size_t CONNECTION_OWNER_OFFSET =
    (2 * sizeof(void *) + 2 * sizeof(int32_t) + sizeof(sockaddr_in) + sizeof(uint32_t) +
     alignof(void *) - 1) /
    alignof(void *) * alignof(void *);
constexpr size_t CONNECTION_OWNER_SIZE = CONNECTION_ELEMENT_SIZE - CONNECTION_OWNER_OFFSET;

struct ConnectionElement {
    ConnectionElement *older; // towards the oldest end; null for the oldest
    ConnectionElement *newer; // towards the newest end; null for the newest
    int32_t socket;           // accepted connection; negative: none
    int32_t state;            // the owner's connection state
    sockaddr_in peer;         // as accept returned it (port in network order)
    uint32_t activity_ms;     // get_time_ms() truncated to 32 bits; see elem_ms_since
    alignas(void *) uint8_t owner[CONNECTION_OWNER_SIZE]; // the owning server's record
};
static_assert(sizeof(ConnectionElement) == CONNECTION_ELEMENT_SIZE, "one fixed heap block");
static_assert(offsetof(ConnectionElement, owner) == CONNECTION_OWNER_OFFSET, "owner area offset");

// Typed view of the owner area; the area is zero-filled when the element is made.
template <class T> inline T *elem_owner(ConnectionElement *e)
{
    static_assert(sizeof(T) <= CONNECTION_OWNER_SIZE, "owner record must fit the owner area");
    static_assert(alignof(T) <= alignof(void *), "owner area is only pointer-aligned");
    return reinterpret_cast<T *>(e->owner);
}

// Activity time = now + delay_ms, kept in 32 bits.
inline void elem_set_activity(ConnectionElement *e, uint64_t now_ms, uint32_t delay_ms)
{
    e->activity_ms = static_cast<uint32_t>(now_ms) + delay_ms;
}
// Milliseconds since the activity time (negative while it lies ahead). The
// field rolls over every 49.7 days of uptime; the signed difference stays
// right across the roll as long as the two moments are less than 24 days apart.
inline int32_t elem_ms_since(const ConnectionElement *e, uint64_t now_ms)
{
    return static_cast<int32_t>(static_cast<uint32_t>(now_ms) - e->activity_ms);
}

struct ElementQueue {
    ConnectionElement *oldest; // null when empty
    ConnectionElement *newest; // null when empty
    int32_t count;
};

// Clears the head of a new queue; does not free elements.
void queue_init(ElementQueue *head);
// Appends a zero-filled element at the newest end; the queue owns it.
// Null after "queue_new_elem(): out of memory for new element" (queue unchanged).
ConnectionElement *queue_new_elem(ElementQueue *head);
// Unlinks and frees the element (its socket is not closed). On a queue whose
// count is 0 or less prints "queue_delete_elem(): queue empty!" and does nothing.
void queue_delete_elem(ElementQueue *head, ConnectionElement *elem);
// Newer neighbour of the element; after the newest comes the oldest again.
ConnectionElement *queue_next(ElementQueue *head, ConnectionElement *elem);
// Closes the element's socket (printing "close-%d"), unless negative, then
// removes and frees it. Returns the element that followed it, null when the
// queue is now empty.
ConnectionElement *queue_close_remove(ElementQueue *head, ConnectionElement *elem);
// Unlinks the element from `from` and appends it at the newest end of `to`,
// in one step under the lock. Returns the element that followed it in
// `from`, null when `from` is now empty.
ConnectionElement *queue_move_elem(ElementQueue *from, ConnectionElement *elem, ElementQueue *to);
// Moves every element of `from` to the newest end of `to`, oldest first;
// returns how many.
int queue_take_all(ElementQueue *from, ElementQueue *to);
// queue_close_remove on every element, oldest first.
void queue_close_all(ElementQueue *head);
