#include "common/equeue.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/runtime.h"

void queue_init(ElementQueue *head)
{
    pthread_mutex_lock(&mx_NET_Queue);
    head->oldest = nullptr;
    head->newest = nullptr;
    head->count = 0;
    pthread_mutex_unlock(&mx_NET_Queue);
}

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
    memset(e, 0, sizeof(*e));
    e->older = head->newest;
    if (head->newest != nullptr)
        head->newest->newer = e;
    else
        head->oldest = e;
    head->newest = e;
    head->count++;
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
    head->count--;
    free(elem);
    pthread_mutex_unlock(&mx_NET_Queue);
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
        printf("close-%d\r\n", elem->socket);
        close(elem->socket);
        elem->socket = -1;
    }
    ConnectionElement *next = queue_next(head, elem);
    queue_delete_elem(head, elem);
    return next == elem ? nullptr : next;
}

void queue_close_all(ElementQueue *head)
{
    int32_t count = head->count;
    ConnectionElement *e = head->oldest;
    for (int32_t i = 0; i < count && e != nullptr; i++)
        e = queue_close_remove(head, e);
}
