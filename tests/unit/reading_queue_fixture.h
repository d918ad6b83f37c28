// A private reading queue for a test: qid_MODBUS_RX points at a new queue
// of no key for the test's life, so no gateway queue on this machine is
// touched, and the queue is removed afterwards.
#pragma once

#include <sys/ipc.h>
#include <sys/msg.h>

#include <gtest/gtest.h>

#include "common/msgq.h"
#include "core/runtime.h"

class ReadingQueueTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { mutex_init_all(); }
    void SetUp() override
    {
        qid_MODBUS_RX = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(qid_MODBUS_RX, 0);
    }
    void TearDown() override
    {
        msgctl(qid_MODBUS_RX, IPC_RMID, nullptr);
        qid_MODBUS_RX = -1;
    }
    // Readings waiting in the queue.
    static unsigned long queued()
    {
        msqid_ds info;
        return msgctl(qid_MODBUS_RX, IPC_STAT, &info) == 0 ? info.msg_qnum : 0;
    }
};
