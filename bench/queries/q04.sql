SELECT o_orderpriority, COUNT(*) AS order_count
FROM read_parquet('@DATA@/orders.parquet') o
WHERE o_orderdate >= DATE '1993-07-01' AND o_orderdate < DATE '1993-10-01'
  AND EXISTS (SELECT * FROM read_parquet('@DATA@/lineitem.parquet') l
              WHERE l.l_orderkey = o.o_orderkey AND l.l_commitdate < l.l_receiptdate)
GROUP BY o_orderpriority
ORDER BY o_orderpriority
