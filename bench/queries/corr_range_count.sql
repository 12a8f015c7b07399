SELECT COUNT(*) AS customers
FROM read_parquet('@DATA@/customer.parquet') c
WHERE (SELECT COUNT(*) FROM read_parquet('@DATA@/orders.parquet') o
       WHERE o.o_orderdate = DATE '1995-03-15' AND o.o_custkey < c.c_custkey) > 300
