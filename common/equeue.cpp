#include "common/equeue.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/console.h"
#include "core/runtime.h"

void queue_init(ElementQueue *head)
{
    pthread_mutex_lock(&mx_NET_Queue);
    head->oldest = nullptr;
    head->newest = nullptr;
    head->count = 0;
    pthread_mutex_unlock(&mx_NET_Queue);
}

namespace
{

// Both under mx_NET_Queue.
void unlink_locked(ElementQueue *head, ConnectionElement *elem)
{
    // A null link means the element sits at that end, so the head pointer moves instead of a
    // neighbour's. A sole element takes both null branches, leaving oldest and newest null.
    if (elem->older == nullptr) {
        head->oldest = elem->newer;
        if (head->oldest != nullptr)
            head->oldest->older = nullptr;
    } else {
        elem->older->newer = elem->newer;
    }
    if (elem->newer == nullptr) {
        head->newest = elem->older;
        if (head->newest != nullptr)
            head->newest->newer = nullptr;
    } else {
        elem->newer->older = elem->older;
    }
    elem->older = nullptr;
    elem->newer = nullptr;
    head->count--;
}

void append_locked(ElementQueue *head, ConnectionElement *elem)
{
    elem->newer = nullptr;
    elem->older = head->newest;
    if (head->newest != nullptr)
        head->newest->newer = elem;
    else
        head->oldest = elem;
    head->newest = elem;
    head->count++;
}

} // namespace

// Plain malloc, not my_malloc: running out of memory here refuses one
// connection instead of ending the process.
ConnectionElement *queue_new_elem(ElementQueue *head)
{
    auto *e = static_cast<ConnectionElement *>(malloc(sizeof(ConnectionElement)));
    if (e == nullptr) {
        printf("queue_new_elem(): out of memory for new element\n\r");
        return nullptr;
    }
    pthread_mutex_lock(&mx_NET_Queue);
    // Must precede append_locked, or it would wipe the new links. It leaves socket at 0, which
    // queue_close_remove treats as an open descriptor, so the caller has to set it.
    memset(e, 0, sizeof(*e));
    append_locked(head, e);
    pthread_mutex_unlock(&mx_NET_Queue);
    return e;
}

void queue_delete_elem(ElementQueue *head, ConnectionElement *elem)
{
    pthread_mutex_lock(&mx_NET_Queue);
    if (head->count <= 0 || elem == nullptr) {
        pthread_mutex_unlock(&mx_NET_Queue);
        if (head->count <= 0)
            printf("queue_delete_elem(): queue empty!\n\r");
        return;
    }
    unlink_locked(head, elem);
    free(elem);
    pthread_mutex_unlock(&mx_NET_Queue);
}

ConnectionElement *queue_move_elem(ElementQueue *from, ConnectionElement *elem, ElementQueue *to)
{
    pthread_mutex_lock(&mx_NET_Queue);
    // Read before unlinking clears the links. In A, B, C, moving C yields A; a sole element yields
    // itself, which the return turns into null.
    ConnectionElement *next = elem->newer != nullptr ? elem->newer : from->oldest;
    unlink_locked(from, elem);
    append_locked(to, elem);
    pthread_mutex_unlock(&mx_NET_Queue);
    return next == elem ? nullptr : next;
}

int queue_take_all(ElementQueue *from, ElementQueue *to)
{
    pthread_mutex_lock(&mx_NET_Queue);
    int taken = from->count;
    // Ends because each unlink advances oldest; `from` and `to` must be different queues, or it
    // would cycle forever.
    while (from->oldest != nullptr) {
        ConnectionElement *e = from->oldest;
        unlink_locked(from, e);
        append_locked(to, e);
    }
    pthread_mutex_unlock(&mx_NET_Queue);
    return taken;
}

ConnectionElement *queue_next(ElementQueue *head, ConnectionElement *elem)
{
    pthread_mutex_lock(&mx_NET_Queue);
    ConnectionElement *next = elem->newer != nullptr ? elem->newer : head->oldest;
    pthread_mutex_unlock(&mx_NET_Queue);
    return next;
}

ConnectionElement *queue_close_remove(ElementQueue *head, ConnectionElement *elem)
{
    if (elem->socket >= 0) {
        print_plain("close-%d\r\n", elem->socket);
        close(elem->socket);
        elem->socket = -1;
    }
    ConnectionElement *next = queue_next(head, elem);
    queue_delete_elem(head, elem);
    return next == elem ? nullptr : next;
}

void queue_close_all(ElementQueue *head)
{
    // Count is copied because removals lower it: against the live value, four elements would stop
    // after two.
    int32_t count = head->count;
    ConnectionElement *e = head->oldest;
    for (int32_t i = 0; i < count && e != nullptr; i++)
        e = queue_close_remove(head, e);
}
