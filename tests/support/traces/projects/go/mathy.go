package mathy

func Ratio(total, count int) int {
	return total / count
}
