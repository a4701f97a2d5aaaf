package mathy

import "testing"

func TestRatio(t *testing.T) {
	if Ratio(10, 2) != 5 {
		t.Fatal("wrong")
	}
}

func TestRatioOfEmpty(t *testing.T) {
	if Ratio(10, 0) != 0 {
		t.Fatal("wrong")
	}
}
