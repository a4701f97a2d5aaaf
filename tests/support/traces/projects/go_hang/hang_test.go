package hang

import "testing"

func TestHang(t *testing.T) {
	ch := make(chan int)
	<-ch
}
