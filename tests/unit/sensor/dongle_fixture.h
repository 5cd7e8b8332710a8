#pragma once

// A simulated dongle on the bus for the duration of one test; the sensor link
// is torn down before the dongle goes away.

#include "simulated_dongle.h"
#include "usb_device.h"

#include <cstdlib>
#include <gtest/gtest.h>

class DongleTest : public testing::Test
{
protected:
    void SetUp() override { setenv("UMOCKDEV_DIR", dongle.umockdevDir().c_str(), 1); }
    void TearDown() override { fp_exit(); }

    sim::SimulatedDongle dongle;
};
