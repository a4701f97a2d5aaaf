def ratio(total, count):
    return total / count


def clamp(i, n):
    return i if i < n else n
