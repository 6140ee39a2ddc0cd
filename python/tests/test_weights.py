"""The weights as gridblend reads them, against `gridrec weights`, which runs gridblend's reader."""

import re

import numpy as np
import pytest

import gridblend
from conftest import run_gridrec

TEXTS = [
    "0.75 0.25", "0.3333333 0.6666667", "-1.5 2", "1e38 1e38", "1.4E-45 0", "1e-46 -1e-46",
    "nan 1", "-nan +nan", "inf -Infinity", "-0 0", "3*0.5", "1,2", "1 ,, 2", "0.5 /", ",7",
    "  2.5e+3\t-4d2 ", "1.00000005960464477539 2", "340282356779733661637539395458142568448 0",
    "(1,2)", "1\n2", "1e 2", "0*1 2", "1 2*",
]

BAD = ["abc 1", "1", "", "1e99 0", "1 x", "'a' 1", "+-1 2", "1..5 2", ".e1 2"]


def cli_weights(text):
    code, out, err = run_gridrec("weights", text)
    bits = [int(h, 16) for h in re.findall(r"\(0x([0-9A-F]{8})\)", out)]
    return code, bits, err


@pytest.mark.parametrize("text", TEXTS)
def test_bits_equal_gridrec_weights(text):
    code, bits, err = cli_weights(text)
    if code != 0:  # a text gridblend refuses is the other table's business, but must agree
        with pytest.raises(gridblend.WeightsError) as e:
            gridblend.weights(text)
        assert e.value.errno == code, err
        return
    w1, w2 = gridblend.weights(text)
    assert type(w1) is np.float32 and type(w2) is np.float32
    got = [int(np.array(w, np.float32).view(np.uint32)) for w in (w1, w2)]
    assert got == bits, (text, err)


@pytest.mark.parametrize("text", BAD)
def test_malformed_text_raises_gridblends_number_and_message(text):
    code, _, err = cli_weights(text)
    assert code != 0, err
    with pytest.raises(gridblend.WeightsError) as e:
        gridblend.weights(text)
    assert e.value.errno == code
    # gridblend's report: "forrtl: severe (N): TEXT, unit -4, file <its standard input>".
    message = e.value.text.split(", file ")[0]
    assert f"({code}): {message}, file " in err, (e.value.text, err)
    assert e.value.file == text


def test_weights_wants_text():
    with pytest.raises(TypeError):
        gridblend.weights(0.5)
